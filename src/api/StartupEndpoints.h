// The ten routes that the game client calls while it starts: each reads its model (or
// nothing), prints its console line and answers fixed values, some copied from the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/ApiConsole.h"
#include "api/ApiModels.h"
#include "api/ApiSettings.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api {

class StartupEndpoints {
 public:
  using Answer = boost::asio::awaitable<Http::HttpResponse>;

  static constexpr std::string_view kAgreeTermsDate = "2023-05-29 17:37:28.83";
  static constexpr std::string_view kLanguageCode = "en";

  static Answer PostIpRegion(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostCheckAuthVerify(Http::HttpRequest& request, const ApiSettings& settings,
                                    const ApiConsole& console);
  static Answer PostLanguage(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostPush(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostAgreeTerms(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostPrivacyCountry(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostPrivacy(Http::HttpRequest& request, const ApiConsole& console);
  static Answer GetPrivacy(Http::HttpRequest& request, const ApiConsole& console);
  static Answer PostLoginCheck(Http::HttpRequest& request, const ApiSettings& settings, const ApiConsole& console);

  // The version check never waits, so it is called without a coroutine of its own, with its
  // body read whole before.
  // `answerText` is the same for every request (VersionCheckText): the request changes
  // nothing in it, so it is made and written once, and every answer sends that one text.
  static Http::HttpResponse VersionCheck(const Http::HttpRequest& request,
                                         const std::shared_ptr<const std::string>& answerText,
                                         const ApiConsole& console);
  // "Data" the client configuration, "Code" "200", "Msg" "success".
  static Root VersionCheckAnswer(const ApiSettings& settings);
  // That answer as its JSON text.
  static std::string VersionCheckText(const ApiSettings& settings);
};

}  // namespace VantorServer::Api
