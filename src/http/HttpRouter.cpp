#include "http/HttpRouter.h"

#include <exception>

#include "host/Exception.h"
#include "http/HttpLogScopes.h"
#include "http/HttpPath.h"
#include "http/HttpStatusException.h"

namespace VantorServer::Http {

namespace {

std::string ToUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return upper;
}

HttpResponse EmptyResponse(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace

HttpRouter::HttpRouter(LoggerPtr logger) : logger_(std::move(logger)) {}

void HttpRouter::Map(std::string_view method, std::string_view path, RequestHandler handler) {
  PathEntry& entry = paths_[HttpPath::ToLower(path)];
  const std::string upper = ToUpper(method);
  bool replaced = false;
  for (Route& route : entry.routes) {
    if (route.method == upper) {
      route.handler = handler;
      replaced = true;
    }
  }
  if (!replaced) entry.routes.push_back(Route{upper, std::move(handler)});
  entry.allow.clear();
  for (const Route& route : entry.routes) {
    if (!entry.allow.empty()) entry.allow += ", ";
    entry.allow += route.method;
  }
}

const HttpRouter::PathEntry* HttpRouter::FindPath(const HttpRequest& request) const {
  if (paths_.empty()) return nullptr;
  // Routes compare each segment decoded, as a client that escapes a letter still means the
  // route; a path whose segments cannot be told apart matches none.
  const std::optional<std::string> decoded = HttpPath::DecodeSegments(request.path);
  if (!decoded) return nullptr;
  const auto found = paths_.find(HttpPath::ToLower(*decoded));
  return found == paths_.end() ? nullptr : &found->second;
}

boost::asio::awaitable<HttpResponse> HttpRouter::Dispatch(HttpRequest& request) const {
  [[maybe_unused]] HttpLogScopes::Scope scope = HttpLogScopes::OpenRequestScope(request.path, request.requestId);
  if (!hostFilter_.Allows(request.host)) co_return EmptyResponse(400);

  if (const PathEntry* entry = FindPath(request)) {
    const std::string method = ToUpper(request.method);
    for (const Route& route : entry->routes) {
      if (route.method != method) continue;
      // The handler is awaited here rather than in a coroutine of its own: one frame less per
      // request. A failure is carried out of the catch block, where no await is allowed.
      std::exception_ptr failure;
      try {
        co_return co_await route.handler(request);
      } catch (...) {
        failure = std::current_exception();
      }
      co_return HandlerFailureResponse(failure);
    }
    HttpResponse refused = EmptyResponse(405);
    refused.headers.Add("Allow", entry->allow);
    co_return refused;
  }

  if (files_) {
    try {
      if (std::optional<HttpResponse> file = files_->TryServe(request)) co_return std::move(*file);
    } catch (const std::exception& failure) {
      co_return FailureResponse(failure, 500);
    }
  }
  co_return EmptyResponse(404);
}

HttpResponse HttpRouter::HandlerFailureResponse(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpStatusException& statusFailure) {
    return FailureResponse(statusFailure, statusFailure.Status());
  } catch (const std::exception& otherFailure) {
    return FailureResponse(otherFailure, 500);
  } catch (...) {
    const std::runtime_error unknown("Unknown exception");
    return FailureResponse(unknown, 500);
  }
}

HttpResponse HttpRouter::FailureResponse(const std::exception& failure, int status) const {
  if (logger_) logger_->Log(LogLevel::Error, failure, "An unhandled exception has occurred while executing the request.");
  HttpResponse response = EmptyResponse(status);
  if (development_) {
    response.headers.Add("Content-Type", "text/plain; charset=utf-8");
    response.body = ExceptionFullText(failure);
  }
  return response;
}

RequestDispatcher HttpRouter::Dispatcher() const {
  return [this](HttpRequest& request) { return Dispatch(request); };
}

}  // namespace VantorServer::Http
