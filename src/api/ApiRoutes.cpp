#include "api/ApiRoutes.h"

#include <array>
#include <type_traits>

#include "api/AccountEndpoints.h"
#include "api/ApiAnswers.h"
#include "api/ApiModels.h"
#include "api/ApiSettings.h"
#include "api/BadHttpRequestException.h"
#include "api/FormBinding.h"
#include "api/LogOrThrowExceptionHelper.h"
#include "api/StartupEndpoints.h"
#include "data/UserService.h"
#include "host/ProgramState.h"
#include "host/ServiceProvider.h"
#include "host/configuration/BindingExtensions.h"
#include "host/configuration/ConfigurationKeyComparer.h"
#include "http/RequestFailure.h"

namespace VantorServer::Api {

namespace {

using Http::HttpRequest;
using Http::HttpResponse;
using boost::asio::awaitable;

constexpr std::array<std::string_view, 2> kLoginFields = {"account", "password"};
constexpr std::array<std::string_view, 3> kRegisterFields = {"username", "password", "email"};

// The category of failed requests and of the binding's events.
constexpr std::string_view kFailureCategory = "VantorServer.Api.RequestFailures";
constexpr std::string_view kBindingCategory = "VantorServer.Api.FormBinding";

// What every handler of the table may need, made once and shared read-only by all requests.
struct RouteState {
  ServiceProvider* services;
  std::shared_ptr<const ApiConsole> console;
  ApiSettings settings;
  std::shared_ptr<const std::string> versionCheckText;
  LogOrThrowExceptionHelper bindingLog;
  LoggerPtr failureLog;
};

using StatePtr = std::shared_ptr<const RouteState>;

// Logs a failed request at Error; a bad-request failure (only raised in "Development") gives
// the answer its message in place of the diagnostic page.
void TellFailure(const std::exception_ptr& failure, HttpResponse& answer, const HttpRequest& request,
                 ILogger* logger) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadHttpRequestException& badRequest) {
    if (*badRequest.what() != '\0') {
      answer.headers.Add("Content-Type", "text/plain; charset=utf-8");
      answer.body = badRequest.what();
    }
  } catch (...) {
  }
  if (!logger || !logger->IsEnabled(LogLevel::Error)) return;
  constexpr std::string_view kFailed =
      "Connection id \"{ConnectionId}\", Request id \"{TraceIdentifier}\": An unhandled exception was thrown by the "
      "application.";
  const LogValue values[] = {LogValue(request.connectionId), LogValue(request.requestId)};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger->Write(LogLevel::Error, 13, kFailed, values, &e);
  } catch (...) {
    logger->Write(LogLevel::Error, 13, kFailed, values, nullptr);
  }
}

// A route's function, `awaitable<HttpResponse>(HttpRequest&, const RouteState&)` or, for one
// that never waits, `HttpResponse(...)`, awaited with its failure answered. The functions take
// the state by reference: the table's handler owns it, and the router that holds the handler
// outlives every request it dispatches. Copying the shared pointer per request instead would
// make the worker threads take turns on its reference count.
template <class Function>
awaitable<HttpResponse> Guarded(Function route, HttpRequest& request, const RouteState& state) {
  const auto tell = [request = &request, logger = state.failureLog.get()](const std::exception_ptr& failure,
                                                                           HttpResponse& answer) {
    TellFailure(failure, answer, *request, logger);
  };
  if constexpr (std::is_same_v<std::invoke_result_t<Function&, HttpRequest&, const RouteState&>, HttpResponse>) {
    // Only the version check never waits, and what it reads is the body: it gets it whole.
    return Http::AnswerFailures(
        [route, request = &request, state = &state]() -> awaitable<HttpResponse> {
          if (!Http::TryReadBody(*request)) co_await Http::ReadBody(*request);
          co_return route(*request, *state);
        },
        tell);
  } else {
    return Http::AnswerFailures([route, request = &request, state = &state] { return route(*request, *state); },
                                tell);
  }
}

// ---------------------------------------------------------------- form routes

awaitable<HttpResponse> LoginRoute(HttpRequest& request, const RouteState& state) {
  if (FormBinding::IsRefusedAsNonForm(request)) co_return ApiAnswers::Empty(415);
  auto bound = co_await FormBinding::ReadAndBind(request, kLoginFields, state.bindingLog);
  if (bound.refusal) co_return ApiAnswers::Empty(*bound.refusal);
  const auto userService = state.services->GetRequiredService<UserService>();
  if (bound.AnyMissing()) co_return ApiAnswers::Empty(400);
  co_return co_await AccountEndpoints::PostLogin(request, std::move(*bound.values[0]), std::move(*bound.values[1]),
                                                 *userService);
}

awaitable<HttpResponse> RegisterRoute(HttpRequest& request, const RouteState& state) {
  if (FormBinding::IsRefusedAsNonForm(request)) co_return ApiAnswers::Empty(415);
  auto bound = co_await FormBinding::ReadAndBind(request, kRegisterFields, state.bindingLog);
  if (bound.refusal) co_return ApiAnswers::Empty(*bound.refusal);
  const auto userService = state.services->GetRequiredService<UserService>();
  if (bound.AnyMissing()) co_return ApiAnswers::Empty(400);
  co_return co_await AccountEndpoints::PostRegister(request, std::move(*bound.values[0]), std::move(*bound.values[1]),
                                                    std::move(*bound.values[2]), *userService);
}

awaitable<HttpResponse> GuestRestoreRoute(HttpRequest& request, const RouteState& state) {
  const auto userService = state.services->GetRequiredService<UserService>();
  co_return co_await AccountEndpoints::PostGuestRestore(request, *userService, state.settings, *state.console);
}

// ---------------------------------------------------------------- table

// A handler of the table: the route's function with the shared state bound, under the guard.
template <class Function>
Http::RequestHandler Bound(Function route, StatePtr state) {
  return [route, state](HttpRequest& request) { return Guarded(route, request, *state); };
}

}  // namespace

void ApiRoutes::LogListenLines(const IConfiguration& config, ILogger& logger) {
  constexpr std::string_view kListenTemplate = "API Listening on {ip}:{port}";
  const auto address = config.Get("APIIPAddress");
  logger.LogInformation(kListenTemplate, address, config.Get("APIListenPort"));
  if (BindingExtensions::GetValue<bool>(config, "APIUseTls")) {
    logger.LogInformation(kListenTemplate, address, config.Get("APITlsListenPort"));
  }
}

std::vector<ApiRoute> ApiRoutes::Build(ServiceProvider& services, ApiRouteOptions options) {
  std::shared_ptr<const IConfiguration> config = services.GetService<IConfigurationRoot>();
  if (!config) config = ProgramState::Config;
  const ApiSettings settings(config);
  const bool development =
      ConfigurationKeyComparer::EqualsIgnoreCase(options.environmentName, kDevelopmentEnvironment);
  auto state = std::make_shared<const RouteState>(RouteState{
      &services,
      options.console ? options.console : std::make_shared<const ApiConsole>(),
      settings,
      std::make_shared<const std::string>(StartupEndpoints::VersionCheckText(settings)),
      LogOrThrowExceptionHelper(services.GetLogger(kBindingCategory), development),
      services.GetLogger(kFailureCategory),
  });

  // Plain functions of the request and the shared state, so that no handler captures more
  // than the state.
  const auto route = [&]<class Function>(std::string method, std::string path, Function function) {
    return ApiRoute{std::move(method), std::move(path), Bound(function, state)};
  };
  return {
      route("POST", "/login", &LoginRoute),
      route("POST", "/register", &RegisterRoute),
      route("POST", "/version/check",
            [](HttpRequest& r, const RouteState& s) {
              return StartupEndpoints::VersionCheck(r, s.versionCheckText, *s.console);
            }),
      route("POST", "/ip/region", [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostIpRegion(r, *s.console); }),
      route("POST", "/auth/guestRestore", &GuestRestoreRoute),
      route("POST", "/auth/checkAuthVerify",
            [](HttpRequest& r, const RouteState& s) {
              return StartupEndpoints::PostCheckAuthVerify(r, s.settings, *s.console);
            }),
      route("POST", "/auth/language",
            [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostLanguage(r, *s.console); }),
      route("POST", "/auth/push", [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostPush(r, *s.console); }),
      route("POST", "/auth/agreeTerms",
            [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostAgreeTerms(r, *s.console); }),
      route("POST", "/auth/privacy/country",
            [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostPrivacyCountry(r, *s.console); }),
      route("POST", "/auth/privacy",
            [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostPrivacy(r, *s.console); }),
      route("GET", "/auth/privacy", [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::GetPrivacy(r, *s.console); }),
      route("POST", "/auth/loginCheck",
            [](HttpRequest& r, const RouteState& s) { return StartupEndpoints::PostLoginCheck(r, s.settings, *s.console); }),
  };
}

}  // namespace VantorServer::Api
