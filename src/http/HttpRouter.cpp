/*
 * Answers a request by trying the host filter, the route table and the static files in turn,
 * stopping at the first that decides. Map stores lower-case paths and upper-case methods, and a
 * request's path and method are folded the same way before they are compared. An exception from a
 * handler or from the file provider goes to the shared failure helpers, which are handed
 * TellFailure to log it and, in development, to put its text in the answer.
 */
#include "http/HttpRouter.h"

#include <exception>

#include "host/Exception.h"
#include "host/TextHelpers.h"
#include "http/HttpLogScopes.h"
#include "http/HttpPath.h"
#include "http/RequestFailure.h"

namespace VantorServer::Http {

namespace {

HttpResponse EmptyResponse(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace

HttpRouter::HttpRouter(LoggerPtr logger) : logger_(std::move(logger)) {}

void HttpRouter::Map(std::string_view method, std::string_view path, RequestHandler handler) {
  PathEntry& entry = paths_[ToLowerAscii(path)];
  const std::string upper = ToUpperAscii(method);
  bool replaced = false;
  for (Route& route : entry.routes) {
    if (route.method == upper) {
      route.handler = handler;
      replaced = true;
    }
  }
  if (!replaced) entry.routes.push_back(Route{upper, std::move(handler)});
  // Rebuilt from the routes on each call, so that replacing a handler does not list its method
  // twice.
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
  const auto found = paths_.find(ToLowerAscii(*decoded));
  return found == paths_.end() ? nullptr : &found->second;
}

boost::asio::awaitable<HttpResponse> HttpRouter::Dispatch(HttpRequest& request) const {
  // Opened before the host check and held in the coroutine's frame, so it spans each outcome,
  // refusals included.
  [[maybe_unused]] HttpLogScopes::Scope scope = HttpLogScopes::OpenRequestScope(request.path, request.requestId);
  if (!hostFilter_.Allows(request.host)) co_return EmptyResponse(400);
  const auto tell = [this](const std::exception_ptr& failure, HttpResponse& answer) { TellFailure(failure, answer); };

  if (const PathEntry* entry = FindPath(request)) {
    const std::string method = ToUpperAscii(request.method);
    for (const Route& route : entry->routes) {
      if (route.method != method) continue;
      // Awaited here rather than handed back, because the lambda refers to this coroutine's frame,
      // which must outlive the handler's work.
      co_return co_await AnswerFailures([&] { return route.handler(request); }, tell);
    }
    // A mapped path ends here when no method matches, so a static file of the same path is not
    // tried.
    HttpResponse refused = EmptyResponse(405);
    refused.headers.Add("Allow", entry->allow);
    co_return refused;
  }

  if (files_) {
    try {
      if (std::optional<HttpResponse> file = files_->TryServe(request)) co_return std::move(*file);
    } catch (const std::exception&) {
      co_return FailureAnswer(std::current_exception(), tell);
    }
  }
  co_return EmptyResponse(404);
}

void HttpRouter::TellFailure(const std::exception_ptr& failure, HttpResponse& answer) const {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& known) {
    TellFailure(known, answer);
  } catch (...) {
    // What is not derived from std::exception has no text of its own, so it is wrapped to share
    // the logging overload.
    TellFailure(std::runtime_error("Unknown exception"), answer);
  }
}

void HttpRouter::TellFailure(const std::exception& failure, HttpResponse& answer) const {
  if (logger_) logger_->Log(LogLevel::Error, failure, "An unhandled exception has occurred while executing the request.");
  if (development_) {
    answer.headers.Add("Content-Type", "text/plain; charset=utf-8");
    answer.body = ExceptionFullText(failure);
  }
}

RequestHandler HttpRouter::Dispatcher() const {
  return [this](HttpRequest& request) { return Dispatch(request); };
}

}  // namespace VantorServer::Http
