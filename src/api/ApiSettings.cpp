/*
 * Turns the configuration root into the values that the API hands to clients. Both Read overloads
 * end in one lookup that falls back to a built-in default, so an object without a configuration
 * still answers in full. ClientConfiguration builds a new Data on each call: it reads the shared
 * hosts first, then composes URLs from them beside fixed local addresses. Nothing is cached, so a
 * later call reads the settings again.
 */
#include "api/ApiSettings.h"

namespace VantorServer::Api {

namespace {

// ClientConfiguration writes this address out again for three regions in VantorServerList, so a
// new port has to be entered there too.
constexpr std::string_view kLocalServer = "127.0.0.1:31000";

// Every region of the client, in the order the client lists them.
constexpr std::string_view kRegions[] = {"ASIA1", "NA1",   "EU1",   "SA1",   "INDIA1", "MENA1", "ASIA2", "ASIA3", "ASIA4",
                                         "ASIA5", "ASIA6", "ASIA7", "NA2",   "NA3",    "EU2",   "SA2",   "SA3"};

// {"ASIA1":value,...} without blanks.
std::string RegionList(std::string_view value) {
  // The value goes in as it is, without quotes: "false" yields {"ASIA1":false,"NA1":false,...},
  // while a text value would have to bring its own quotes.
  std::string text = "{";
  for (const std::string_view region : kRegions) {
    if (text.size() > 1) text.push_back(',');
    text.append("\"").append(region).append("\":").append(value);
  }
  text.push_back('}');
  return text;
}

// `host` must come without a scheme and `path`, unless empty, with its leading slash, since
// neither is added or checked here.
std::string Https(const std::string& host, std::string_view path) { return "https://" + host + std::string(path); }

}  // namespace

std::string ApiSettings::Read(std::string_view key, std::string_view defaultValue) const {
  if (config_) {
    // Only a key without a value takes the default; an empty configured value is not replaced.
    if (auto value = config_->Get(key)) return std::move(*value);
  }
  return std::string(defaultValue);
}

std::string ApiSettings::Read(const ClientSetting& setting) const {
  // The colon steps into the section, as in "ClientConfiguration:PaymentHost".
  return Read(std::string(kClientSection) + ":" + std::string(setting.key), setting.defaultValue);
}

Data ApiSettings::ClientConfiguration() const {
  const std::string payment = Read(kPaymentHost);
  const std::string event = Read(kEventHost);
  const std::string web = Read(kWebSiteHost);
  const std::string community = Read(kCommunityHost);
  const std::string customer = Read(kCustomerServiceHost);

  Data data;
  data.VantorServerURL = std::string(kLocalServer);
  data.VantorServerList = R"({"ASIA1":"127.0.0.1:31000","ASIA3":"127.0.0.1:31000","NA1":"127.0.0.1:31000"})";
  data.PaymentServerURL = Https(payment, "/payment/");
  data.EventServerURL = Https(event, "/event/");
  data.AuthServerURL = "http://127.0.0.1:7000/auth/";
  data.MaintenanceURL = Https(event, "/maintenance/notice/12?ts=1718665351");
  data.ServiceURL = Https(web, "/policy/terms");
  data.PrivacyURL = Https(web, "/policy/privacy");
  data.OperationURL = Https(web, "/policy/operation");
  data.SubscriptionURL = Https(web, "/policy/subscription");
  data.CommunityURL = Https(community, "/social/ingame_login");
  data.CustomerURL = Https(customer, "/social/ingame_login/customer");
  data.CSURL = Https(customer, "/");
  data.ReportTyposURL = Https(customer, "/social/ingame_login/reporttypos");
  data.GameguideURL = Https(community, "/social/ingame_login/gameguide");
  data.HelpURL = "http://127.0.0.1/version/gameguide";
  data.CouponURL = "http://127.0.0.1/coupon/check";
  data.OneStoreLogOutURL = "http://127.0.0.1/onestore/logout";
  data.PolicyURL = Https(web, "/policy/");
  data.CaliforniaPrivacyPolicyURL = Https(web, "/policy/california");
  data.HotAndNewURL = Https(event, "/hotandnew/list");
  data.VantorBannerURL = Https(event, "/banner/vantor/list/1");
  data.ProfileURL = "http://127.0.0.1/image/upload/profile";
  data.ImgUploadURL = Https(Read(kProfileImageHost), "/live_global/imageupload");
  data.IOSConsumeURL = Https(payment, "/payment/iosConsume");
  data.HumanAuthURL = Https(Read(kHumanAuthHost), "/auth");
  data.StoreURL = "";
  data.OrvelWebAuthURL = Https(Read(kWalletWebAuthHost), "");
  data.OrvelOAuthURL = Https(Read(kWalletOAuthHost), "");
  data.OrvelRedirectURL = data.OrvelOAuthURL;
  data.SteamAuthURL = "http://" + Read(kSteamAuthHost) + ":8080";
  data.AdUnitAndroid = Read(kAdUnitAndroid);
  data.AdUnitiOS = Read(kAdUnitiOS);
  data.isGuestLoginAllowed = true;
  data.IsGameJoin = true;
  data.IsMantenance = false;
  data.UpdateStatus = 0;
  data.IsWhiteList = false;
  data.MaintenanceList = RegionList("false");
  data.IsGameJoinList = RegionList("true");
  return data;
}

}  // namespace VantorServer::Api
