// The settings of the API's answers, read from the "config.json" root: the three fixed
// player values (read whenever an answer is built) and the hosts and advertising units of
// the client configuration that "/version/check" hands out (section "ClientConfiguration").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/ApiModels.h"
#include "host/configuration/Configuration.h"

namespace VantorServer::Api {

class ApiSettings {
 public:
  static constexpr std::string_view kPlayerKeyKey = "APIPlayerKey";
  static constexpr std::string_view kCSKeyKey = "APICSKey";
  static constexpr std::string_view kLinkCodeKey = "APILinkCode";
  static constexpr std::string_view kDefaultPlayerKey = "vandulimp";
  static constexpr std::string_view kDefaultCSKey = "Tq8wPLx2Rv6kHs3Yb9uGe4Nc7Wz1Jf5A";
  static constexpr std::string_view kDefaultLinkCode = "tpze-wrxa-7hno-cdsj-8LQKvRhE";

  // The client configuration's section, its keys and their placeholder defaults (reserved
  // example names, so that an unconfigured server points at nothing real).
  static constexpr std::string_view kClientSection = "ClientConfiguration";
  struct ClientSetting {
    std::string_view key;
    std::string_view defaultValue;
  };
  static constexpr ClientSetting kPaymentHost{"PaymentHost", "payment.example.com"};
  static constexpr ClientSetting kEventHost{"EventHost", "event.example.com"};
  static constexpr ClientSetting kWebSiteHost{"WebSiteHost", "www.example.com"};
  static constexpr ClientSetting kCommunityHost{"CommunityHost", "community.example.com"};
  static constexpr ClientSetting kCustomerServiceHost{"CustomerServiceHost", "support.example.com"};
  static constexpr ClientSetting kProfileImageHost{"ProfileImageHost", "images.example.com"};
  static constexpr ClientSetting kHumanAuthHost{"HumanAuthHost", "identity.example.net"};
  static constexpr ClientSetting kWalletWebAuthHost{"WalletWebAuthHost", "wallet-auth.example.org"};
  static constexpr ClientSetting kWalletOAuthHost{"WalletOAuthHost", "wallet-oauth.example.org"};
  static constexpr ClientSetting kSteamAuthHost{"SteamAuthHost", "10.0.0.1"};
  static constexpr ClientSetting kAdUnitAndroid{"AdUnitAndroid", "pub-0000000000000000/0000000001"};
  static constexpr ClientSetting kAdUnitiOS{"AdUnitiOS", "pub-0000000000000000/0000000002"};

  // `config` may be none: every setting then takes its default.
  explicit ApiSettings(std::shared_ptr<const IConfiguration> config) : config_(std::move(config)) {}

  std::string PlayerKey() const { return Read(kPlayerKeyKey, kDefaultPlayerKey); }
  std::string CSKey() const { return Read(kCSKeyKey, kDefaultCSKey); }
  std::string LinkCode() const { return Read(kLinkCodeKey, kDefaultLinkCode); }

  // The client configuration of the version check, member by member.
  Data ClientConfiguration() const;

 private:
  std::string Read(std::string_view key, std::string_view defaultValue) const;
  std::string Read(const ClientSetting& setting) const;

  std::shared_ptr<const IConfiguration> config_;
};

}  // namespace VantorServer::Api
