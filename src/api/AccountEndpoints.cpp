/*
 * Answers the login, registration and guest restore requests by passing their values to
 * UserService and wrapping the text it returns. Login and registration send that text to the
 * caller, while guest restore only logs it and answers with a fixed model.
 */
#include "api/AccountEndpoints.h"

#include "api/ApiAnswers.h"
#include "api/ApiModels.h"
#include "api/RequestBodyReader.h"
#include "data/UserService.h"
#include "host/ArgumentException.h"

namespace VantorServer::Api {

using Http::HttpRequest;

AccountEndpoints::Answer AccountEndpoints::PostLogin(HttpRequest& request, std::string account, std::string password,
                                                     UserService& userService) {
  // The strings are taken by value, so the coroutine owns them across the wait; the request and
  // the service are references and must outlive it.
  std::string text = co_await userService.Login(std::move(account), std::move(password), request.remote.address());
  co_return ApiAnswers::Text(std::move(text), true);
}

AccountEndpoints::Answer AccountEndpoints::PostRegister(HttpRequest&, std::string username, std::string password,
                                                        std::string email, UserService& userService) {
  std::string text = co_await userService.Register(std::move(username), std::move(password), std::move(email));
  co_return ApiAnswers::Text(std::move(text), true);
}

AccountEndpoints::Answer AccountEndpoints::PostGuestRestore(HttpRequest& request, UserService& userService,
                                                            const ApiSettings& settings, const ApiConsole& console) {
  auto guest = co_await RequestBodyReader::Read<GuestRestore>(request);
  if (!guest) co_return ApiAnswers::Empty(200);
  // Nothing is looked up or counted for a guest without a link name.
  if (!guest->LinkID) throw ArgumentNullException("LinkID");
  // An absent link password is hashed as the empty text, like an empty one.
  std::string text = co_await userService.Login(std::move(*guest->LinkID), guest->LinkPW.value_or(std::string()),
                                                request.remote.address());
  console.WriteLine("GUESTLOGIN RESULT: " + WithoutLoginKey(text));
  // The answer is the same whatever the login returned; its text goes to the console line only.
  co_return ApiAnswers::Json(GuestRestoreResponse{"200", settings.LinkCode()});
}

// Cuts from the token member to the end and puts the last character back: {"a":1,"token":"x"}
// becomes {"a":1}. Members after the token would be lost too. A text without the member comes back
// whole.
std::string AccountEndpoints::WithoutLoginKey(std::string_view text) {
  constexpr std::string_view kTokenMember = R"(,"token":)";
  const std::size_t at = text.find(kTokenMember);
  if (at == std::string_view::npos || text.empty()) return std::string(text);
  return std::string(text.substr(0, at)) + text.back();
}

}  // namespace VantorServer::Api
