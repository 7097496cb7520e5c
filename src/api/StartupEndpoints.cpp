/*
 * Answers the game client's start-up calls with mostly fixed values. Handlers that take a model
 * await it from the request, give an empty 200 when none comes out, write one console line and
 * answer JSON; the privacy routes read no body. VersionCheck is a plain function that parses a
 * body already read and attaches a text made beforehand by VersionCheckText. Nothing sent by the
 * client is stored here, so the handlers share no state and need no order among themselves.
 * Request, settings and console are held by reference and must outlive the awaited handler.
 */
#include "api/StartupEndpoints.h"

#include "api/ApiAnswers.h"
#include "api/FormBinding.h"
#include "api/RequestBodyReader.h"

namespace VantorServer::Api {

namespace {

using Http::HttpRequest;
using Http::HttpResponse;

// The age and birth date are typed out again here and in the next line, so a change to
// PrivacyAnswer's values must be repeated in both. Unlike the other console lines, these two carry
// their own newline.
constexpr std::string_view kPrivacyLine = "POST privacy: code 200 age 24 Birth2000-01-01\n";
constexpr std::string_view kGetPrivacyLine = "GET privacy: code 200 age 24 Birth2000-01-01\n";

// Adds up the sizes first so that the text is allocated at most once: "IP REGION: " (11) and a
// 9-character address reserve 20. The pieces are views; temporaries such as the result of
// std::to_string in the argument list live until the full expression ends, which is long enough.
std::string Concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string line;
  line.reserve(size);
  for (const auto piece : pieces) line.append(piece);
  return line;
}

// One source for both the POST and the GET route, so that the two cannot answer differently.
AuthPrivacyResponse PrivacyAnswer() { return AuthPrivacyResponse{"200", PersonalData{"2000-01-01", "", 24}}; }

DefaultResponse CodeOk() { return DefaultResponse{"200"}; }

// The answer text of every request of every thread is one text. Were each answer to copy that
// one shared pointer, the worker threads would take turns on its reference count's cache line
// twice a request. Each thread hands out copies of a holder of its own instead, which keeps the
// text alive as long as any of them does, so that these counts stay in the thread's own cache.
// The holder also keeps the text it was made for from being freed, so that a later text cannot
// take its address and be mistaken for it.
std::shared_ptr<const std::string> ThreadShared(const std::shared_ptr<const std::string>& text) {
  thread_local std::shared_ptr<const std::shared_ptr<const std::string>> holder;
  // The first test covers a thread's first call, when there is no holder to look into. The second
  // compares addresses, not characters, so another text object with equal content still gets a new
  // holder. Answers already handed out keep the old holder alive.
  if (!holder || *holder != text) holder = std::make_shared<const std::shared_ptr<const std::string>>(text);
  // This aliasing constructor points at the string but shares the holder's reference count.
  // Copying the inner pointer instead would touch the count that all threads share.
  return std::shared_ptr<const std::string>(holder, holder->get());
}

}  // namespace

Root StartupEndpoints::VersionCheckAnswer(const ApiSettings& settings) {
  return Root{settings.ClientConfiguration(), "200", "success"};
}

// The text is a snapshot: settings that change after this call do not reach a text already made.
std::string StartupEndpoints::VersionCheckText(const ApiSettings& settings) {
  return JsonModelWriter::Write(VersionCheckAnswer(settings));
}

// The parsed body serves only the console line and the choice between an empty answer and the full
// one; the version and store type do not alter the text sent.
HttpResponse StartupEndpoints::VersionCheck(const HttpRequest& request,
                                            const std::shared_ptr<const std::string>& answerText,
                                            const ApiConsole& console) {
  const auto check = RequestBodyReader::Parse<Check>(request);
  if (!check) return ApiAnswers::Empty(200);
  console.WriteLine(Concat({"versionCheck: Version: ", ApiConsole::Text(check->Version), " StoreType :",
                            std::to_string(check->StoreType)}));
  HttpResponse response = ApiAnswers::Empty(200);
  // The shared text bypasses ApiAnswers::Json, so the content type has to be added by hand.
  response.headers.Add("Content-Type", std::string(ApiAnswers::kJsonContentType));
  response.sharedBody = ThreadShared(answerText);
  return response;
}

// The address sent goes to the console only; the region answered is "ASIA1" for every address.
StartupEndpoints::Answer StartupEndpoints::PostIpRegion(HttpRequest& request, const ApiConsole& console) {
  const auto region = co_await RequestBodyReader::Read<IpRegion>(request);
  if (!region) co_return ApiAnswers::Empty(200);
  console.WriteLine(Concat({"IP REGION: ", ApiConsole::Text(region->IpAddress)}));
  co_return ApiAnswers::Json(IpRegionResponse{"200", "ASIA1"});
}

// Answers the configured player identity whatever device asks; of the request, only DeviceID comes
// back.
StartupEndpoints::Answer StartupEndpoints::PostCheckAuthVerify(HttpRequest& request, const ApiSettings& settings,
                                                               const ApiConsole& console) {
  const auto device = co_await RequestBodyReader::Read<UserDevice>(request);
  if (!device) co_return ApiAnswers::Empty(200);
  // The access token and secret are never printed.
  console.WriteLine(Concat({"checkAuthVerify: UserAgent ", ApiConsole::Text(device->UserAgent), " ",
                            ApiConsole::Text(device->Channel), " DeviceID ", ApiConsole::Text(device->DeviceID),
                            " FCMToken ", ApiConsole::Text(device->FCMToken)}));
  // Read once and used for PlayerKey, TokenID and LinkID, so that the three agree within one
  // answer.
  const std::string playerKey = settings.PlayerKey();
  CheckAuthResponse answer;
  answer.Code = "200";
  answer.PlayerKey = playerKey;
  answer.CSKey = settings.CSKey();
  answer.TokenID = playerKey;
  answer.DeviceID = device->DeviceID;
  answer.LinkID = playerKey;
  answer.IsPushAgree = false;
  answer.IsNightPushAgree = false;
  answer.LanguageCode = std::string(kLanguageCode);
  answer.AgreeTermsDT = std::string(kAgreeTermsDate);
  co_return ApiAnswers::Json(answer);
}

// The language is acknowledged but not kept: a client that sends "ko" gets code "200", and its
// next login check still answers kLanguageCode, "en".
StartupEndpoints::Answer StartupEndpoints::PostLanguage(HttpRequest& request, const ApiConsole& console) {
  const auto language = co_await RequestBodyReader::Read<Language>(request);
  if (!language) co_return ApiAnswers::Empty(200);
  console.WriteLine(Concat({"Auth language PlayerKey: ", ApiConsole::Text(language->PlayerKey), " LanguageCode ",
                            ApiConsole::Text(language->LanguageCode)}));
  co_return ApiAnswers::Json(CodeOk());
}

// Both choices are printed only; the login and verify answers go on reporting false for them.
StartupEndpoints::Answer StartupEndpoints::PostPush(HttpRequest& request, const ApiConsole& console) {
  const auto push = co_await RequestBodyReader::Read<Push>(request);
  if (!push) co_return ApiAnswers::Empty(200);
  console.WriteLine(Concat({"push: ", ApiConsole::Text(push->PlayerKey), " IsPushAgree ",
                            ApiConsole::Text(push->IsPushAgree), " IsNightPushAgree ",
                            ApiConsole::Text(push->IsNightPushAgree)}));
  co_return ApiAnswers::Json(CodeOk());
}

StartupEndpoints::Answer StartupEndpoints::PostAgreeTerms(HttpRequest& request, const ApiConsole& console) {
  const auto terms = co_await RequestBodyReader::Read<AgreeTerms>(request);
  if (!terms) co_return ApiAnswers::Empty(200);
  console.WriteLine(Concat({"AgreeTerms: ", ApiConsole::Text(terms->PlayerKey), " TermsType: ",
                            std::to_string(terms->TermsType)}));
  co_return ApiAnswers::Json(CodeOk());
}

// The body is left unread. The 80803 in the console line is a literal of its own and must be
// changed together with the one in the answer.
StartupEndpoints::Answer StartupEndpoints::PostPrivacyCountry(HttpRequest&, const ApiConsole& console) {
  console.WriteLine("privacy country Code = 80803");
  co_return ApiAnswers::Json(AuthPrivacyCountryResponse{"20141", Body{"80803"}});
}

StartupEndpoints::Answer StartupEndpoints::PostPrivacy(HttpRequest&, const ApiConsole& console) {
  console.WriteLine(kPrivacyLine);
  co_return ApiAnswers::Json(PrivacyAnswer());
}

// Takes its input from the query string instead of a body. The player key is only printed, so the
// answer is the same whatever its value.
StartupEndpoints::Answer StartupEndpoints::GetPrivacy(HttpRequest& request, const ApiConsole& console) {
  console.WriteLine(kGetPrivacyLine);
  const auto playerKey = FormBinding::QueryValue(request.query, "playerkey");
  console.WriteLine(Concat({"get privacy vem do LoginCheck: ", ApiConsole::Text(playerKey)}));
  co_return ApiAnswers::Json(PrivacyAnswer());
}

// Differs from PostCheckAuthVerify in what it echoes: here the client's TokenID comes back and
// DeviceID is the configured link code, while there TokenID is the player key and DeviceID is
// echoed.
StartupEndpoints::Answer StartupEndpoints::PostLoginCheck(HttpRequest& request, const ApiSettings& settings,
                                                          const ApiConsole& console) {
  const auto check = co_await RequestBodyReader::Read<LoginCheck>(request);
  if (!check) co_return ApiAnswers::Empty(200);
  // The token is never printed.
  console.WriteLine(
      Concat({"LoginCheck: ", ApiConsole::Text(check->DeviceID), " ", ApiConsole::Text(check->Channel)}));
  const std::string playerKey = settings.PlayerKey();
  LoginCheckResponse answer;
  answer.Code = "200";
  answer.PlayerKey = playerKey;
  answer.CSKey = settings.CSKey();
  answer.TokenID = check->TokenID;
  answer.DeviceID = settings.LinkCode();
  answer.LinkID = playerKey;
  answer.IsPushAgree = false;
  answer.LanguageCode = std::string(kLanguageCode);
  answer.IsNightPushAgree = false;
  answer.AgreeTermsDT = std::string(kAgreeTermsDate);
  co_return ApiAnswers::Json(answer);
}

}  // namespace VantorServer::Api
