// The request and answer records of the HTTP API, each with its member table (JSON names in
// declaration order) from which JsonModelReader and JsonModelWriter derive their work.
// Plain records without behaviour, so they share one header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/JsonMember.h"

namespace VantorServer::Api {

// ---------------------------------------------------------------- request models

struct Check {
  // An integer has no state for "not given": a Check whose StoreType was not set holds 0, just
  // like one that was set to 0. Code that must tell the two apart needs another type here, such as
  // std::optional<std::int32_t>, which Root uses for its nested object.
  std::int32_t StoreType = 0;
  JsonText Version;
};
// The specialization ties each JSON name to a pointer to member, so one table can serve for
// reading into a record and for writing from it. It is static constexpr and thus implicitly
// inline: the header may be included in many source files and there is still one table per type. A
// field added to the struct but not to kMembers compiles without complaint and is simply unknown
// to the table.
template <>
struct JsonModel<Check> {
  static constexpr std::tuple kMembers{JsonMember("StoreType", &Check::StoreType),
                                       JsonMember("Version", &Check::Version)};
};

struct IpRegion {
  JsonText IpAddress;
};
template <>
struct JsonModel<IpRegion> {
  // With a single entry kMembers is still a std::tuple, here of one element, so code that walks
  // the tables needs no special case for small records.
  static constexpr std::tuple kMembers{JsonMember("IpAddress", &IpRegion::IpAddress)};
};

struct GuestRestore {
  JsonText LinkID;
  JsonText LinkPW;
};
template <>
struct JsonModel<GuestRestore> {
  static constexpr std::tuple kMembers{JsonMember("LinkID", &GuestRestore::LinkID),
                                       JsonMember("LinkPW", &GuestRestore::LinkPW)};
};

struct UserDevice {
  JsonText UserAgent;
  JsonText Channel;
  JsonText DeviceID;
  JsonText AccessToken;
  JsonText AccessSecret;
  JsonText FCMToken;
};
template <>
struct JsonModel<UserDevice> {
  // Two entries stand on each row and the order runs along the rows: UserAgent, Channel, DeviceID,
  // AccessToken, AccessSecret, FCMToken, as in the struct.
  static constexpr std::tuple kMembers{
      JsonMember("UserAgent", &UserDevice::UserAgent),       JsonMember("Channel", &UserDevice::Channel),
      JsonMember("DeviceID", &UserDevice::DeviceID),         JsonMember("AccessToken", &UserDevice::AccessToken),
      JsonMember("AccessSecret", &UserDevice::AccessSecret), JsonMember("FCMToken", &UserDevice::FCMToken)};
};

struct Language {
  JsonText PlayerKey;
  JsonText LanguageCode;
};
template <>
struct JsonModel<Language> {
  static constexpr std::tuple kMembers{JsonMember("PlayerKey", &Language::PlayerKey),
                                       JsonMember("LanguageCode", &Language::LanguageCode)};
};

struct Push {
  JsonText PlayerKey;
  // Both flags start as false, so a Push that nothing has filled reads as "not agreed". A bool
  // cannot show whether the value was sent or left at its default.
  bool IsPushAgree = false;
  bool IsNightPushAgree = false;
};
template <>
struct JsonModel<Push> {
  static constexpr std::tuple kMembers{JsonMember("PlayerKey", &Push::PlayerKey),
                                       JsonMember("IsPushAgree", &Push::IsPushAgree),
                                       JsonMember("IsNightPushAgree", &Push::IsNightPushAgree)};
};

struct AgreeTerms {
  JsonText PlayerKey;
  // Starts at 0, and as with Check::StoreType a 0 here does not tell whether a value was given.
  std::int32_t TermsType = 0;
};
template <>
struct JsonModel<AgreeTerms> {
  static constexpr std::tuple kMembers{JsonMember("PlayerKey", &AgreeTerms::PlayerKey),
                                       JsonMember("TermsType", &AgreeTerms::TermsType)};
};

struct LoginCheck {
  JsonText DeviceID;
  JsonText Channel;
  JsonText TokenID;
};
template <>
struct JsonModel<LoginCheck> {
  static constexpr std::tuple kMembers{JsonMember("DeviceID", &LoginCheck::DeviceID),
                                       JsonMember("Channel", &LoginCheck::Channel),
                                       JsonMember("TokenID", &LoginCheck::TokenID)};
};

// ---------------------------------------------------------------- nested models

struct Body {
  // Body is used as the nested object of AuthPrivacyCountryResponse. The nested records stand
  // ahead of the answers because a std::optional member needs its type to be complete, and because
  // a JsonModel specialization must be declared before its first use.
  JsonText Code;
};
template <>
struct JsonModel<Body> {
  static constexpr std::tuple kMembers{JsonMember("Code", &Body::Code)};
};

struct PersonalData {
  JsonText Birth;
  JsonText ZipCode;
  std::int32_t Age = 0;
};
template <>
struct JsonModel<PersonalData> {
  static constexpr std::tuple kMembers{JsonMember("Birth", &PersonalData::Birth),
                                       JsonMember("ZipCode", &PersonalData::ZipCode),
                                       JsonMember("Age", &PersonalData::Age)};
};

// The client's start-up settings of the version check.
struct Data {
  // ApiRoutes::Build makes the version check's text once from the settings and passes the same
  // string to each such request. The record is therefore not a place for values that depend on who
  // is asking.
  JsonText VantorServerURL;
  JsonText VantorServerList;  // a JSON object text, written as a string
  JsonText PaymentServerURL;
  JsonText EventServerURL;
  JsonText AuthServerURL;
  JsonText MaintenanceURL;
  JsonText ServiceURL;
  JsonText PrivacyURL;
  JsonText OperationURL;
  JsonText SubscriptionURL;
  JsonText CommunityURL;
  JsonText CustomerURL;
  JsonText CSURL;
  JsonText ReportTyposURL;
  JsonText GameguideURL;
  JsonText HelpURL;
  JsonText CouponURL;
  JsonText OneStoreLogOutURL;
  JsonText PolicyURL;
  JsonText CaliforniaPrivacyPolicyURL;
  JsonText HotAndNewURL;
  JsonText VantorBannerURL;
  JsonText ProfileURL;
  JsonText ImgUploadURL;
  JsonText IOSConsumeURL;
  JsonText HumanAuthURL;
  JsonText StoreURL;
  JsonText OrvelWebAuthURL;
  JsonText OrvelOAuthURL;
  JsonText OrvelRedirectURL;
  JsonText SteamAuthURL;
  JsonText AdUnitAndroid;
  JsonText AdUnitiOS;
  // Begins with a small letter, unlike its neighbours, and the table repeats that spelling as the
  // JSON name. JSON names are case-sensitive, so the string in the table must keep it.
  bool isGuestLoginAllowed = false;
  bool IsGameJoin = false;
  // The spelling is part of the JSON format, since the table carries the same text. The C++ member
  // could be renamed freely, but changing the string would change the name that the client
  // receives.
  bool IsMantenance = false;
  std::int32_t UpdateStatus = 0;
  bool IsWhiteList = false;
  JsonText MaintenanceList;  // a JSON object text, written as a string
  JsonText IsGameJoinList;   // a JSON object text, written as a string
};
template <>
struct JsonModel<Data> {
  // Forty entries, one for each field and in the same order. Most fields share the type JsonText,
  // so the compiler cannot notice a name paired with the wrong pointer: "StoreURL" next to
  // &Data::ProfileURL would build and carry the wrong value. Compare both halves of an entry when
  // adding or moving one.
  static constexpr std::tuple kMembers{
      JsonMember("VantorServerURL", &Data::VantorServerURL),
      JsonMember("VantorServerList", &Data::VantorServerList),
      JsonMember("PaymentServerURL", &Data::PaymentServerURL),
      JsonMember("EventServerURL", &Data::EventServerURL),
      JsonMember("AuthServerURL", &Data::AuthServerURL),
      JsonMember("MaintenanceURL", &Data::MaintenanceURL),
      JsonMember("ServiceURL", &Data::ServiceURL),
      JsonMember("PrivacyURL", &Data::PrivacyURL),
      JsonMember("OperationURL", &Data::OperationURL),
      JsonMember("SubscriptionURL", &Data::SubscriptionURL),
      JsonMember("CommunityURL", &Data::CommunityURL),
      JsonMember("CustomerURL", &Data::CustomerURL),
      JsonMember("CSURL", &Data::CSURL),
      JsonMember("ReportTyposURL", &Data::ReportTyposURL),
      JsonMember("GameguideURL", &Data::GameguideURL),
      JsonMember("HelpURL", &Data::HelpURL),
      JsonMember("CouponURL", &Data::CouponURL),
      JsonMember("OneStoreLogOutURL", &Data::OneStoreLogOutURL),
      JsonMember("PolicyURL", &Data::PolicyURL),
      JsonMember("CaliforniaPrivacyPolicyURL", &Data::CaliforniaPrivacyPolicyURL),
      JsonMember("HotAndNewURL", &Data::HotAndNewURL),
      JsonMember("VantorBannerURL", &Data::VantorBannerURL),
      JsonMember("ProfileURL", &Data::ProfileURL),
      JsonMember("ImgUploadURL", &Data::ImgUploadURL),
      JsonMember("IOSConsumeURL", &Data::IOSConsumeURL),
      JsonMember("HumanAuthURL", &Data::HumanAuthURL),
      JsonMember("StoreURL", &Data::StoreURL),
      JsonMember("OrvelWebAuthURL", &Data::OrvelWebAuthURL),
      JsonMember("OrvelOAuthURL", &Data::OrvelOAuthURL),
      JsonMember("OrvelRedirectURL", &Data::OrvelRedirectURL),
      JsonMember("SteamAuthURL", &Data::SteamAuthURL),
      JsonMember("AdUnitAndroid", &Data::AdUnitAndroid),
      JsonMember("AdUnitiOS", &Data::AdUnitiOS),
      JsonMember("isGuestLoginAllowed", &Data::isGuestLoginAllowed),
      JsonMember("IsGameJoin", &Data::IsGameJoin),
      JsonMember("IsMantenance", &Data::IsMantenance),
      JsonMember("UpdateStatus", &Data::UpdateStatus),
      JsonMember("IsWhiteList", &Data::IsWhiteList),
      JsonMember("MaintenanceList", &Data::MaintenanceList),
      JsonMember("IsGameJoinList", &Data::IsGameJoinList)};
};

// ---------------------------------------------------------------- answer models

struct Root {
  // The type is written Api::Data because the member is itself called Data and takes over that
  // name inside Root. The optional separates "no settings object" from an object whose fields all
  // hold their defaults.
  std::optional<Api::Data> Data;
  JsonText Code;
  JsonText Msg;
};
template <>
struct JsonModel<Root> {
  // &Root::Data points to the optional member, not to the settings type, so whatever handles this
  // entry has to deal with an empty optional as well as with a nested model. Data comes first
  // here, while the privacy answers below start with Code.
  static constexpr std::tuple kMembers{JsonMember("Data", &Root::Data), JsonMember("Code", &Root::Code),
                                       JsonMember("Msg", &Root::Msg)};
};

struct IpRegionResponse {
  JsonText Code;
  JsonText RegionCode;
};
template <>
struct JsonModel<IpRegionResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &IpRegionResponse::Code),
                                       JsonMember("RegionCode", &IpRegionResponse::RegionCode)};
};

struct GuestRestoreResponse {
  JsonText Code;
  JsonText DeviceID;
};
template <>
struct JsonModel<GuestRestoreResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &GuestRestoreResponse::Code),
                                       JsonMember("DeviceID", &GuestRestoreResponse::DeviceID)};
};

// An aggregate, so a positional initializer follows the declaration order: the seventh to ninth
// values are bool, bool, text here, but bool, text, bool in LoginCheckResponse. An initializer
// list cannot be moved from one to the other unchanged.
struct CheckAuthResponse {
  JsonText Code;
  JsonText PlayerKey;
  JsonText CSKey;
  JsonText TokenID;
  JsonText DeviceID;
  JsonText LinkID;
  bool IsPushAgree = false;
  bool IsNightPushAgree = false;
  JsonText LanguageCode;
  JsonText AgreeTermsDT;
};
template <>
struct JsonModel<CheckAuthResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &CheckAuthResponse::Code),
                                       JsonMember("PlayerKey", &CheckAuthResponse::PlayerKey),
                                       JsonMember("CSKey", &CheckAuthResponse::CSKey),
                                       JsonMember("TokenID", &CheckAuthResponse::TokenID),
                                       JsonMember("DeviceID", &CheckAuthResponse::DeviceID),
                                       JsonMember("LinkID", &CheckAuthResponse::LinkID),
                                       JsonMember("IsPushAgree", &CheckAuthResponse::IsPushAgree),
                                       JsonMember("IsNightPushAgree", &CheckAuthResponse::IsNightPushAgree),
                                       JsonMember("LanguageCode", &CheckAuthResponse::LanguageCode),
                                       JsonMember("AgreeTermsDT", &CheckAuthResponse::AgreeTermsDT)};
};

// The same members as CheckAuthResponse; "LanguageCode" stands before "IsNightPushAgree".
struct LoginCheckResponse {
  // A type has exactly one kMembers table and therefore one member order. That is why the
  // different place of "LanguageCode" takes a record of its own instead of an option on
  // CheckAuthResponse.
  JsonText Code;
  JsonText PlayerKey;
  JsonText CSKey;
  JsonText TokenID;
  JsonText DeviceID;
  JsonText LinkID;
  bool IsPushAgree = false;
  JsonText LanguageCode;
  bool IsNightPushAgree = false;
  JsonText AgreeTermsDT;
};
template <>
struct JsonModel<LoginCheckResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &LoginCheckResponse::Code),
                                       JsonMember("PlayerKey", &LoginCheckResponse::PlayerKey),
                                       JsonMember("CSKey", &LoginCheckResponse::CSKey),
                                       JsonMember("TokenID", &LoginCheckResponse::TokenID),
                                       JsonMember("DeviceID", &LoginCheckResponse::DeviceID),
                                       JsonMember("LinkID", &LoginCheckResponse::LinkID),
                                       JsonMember("IsPushAgree", &LoginCheckResponse::IsPushAgree),
                                       JsonMember("LanguageCode", &LoginCheckResponse::LanguageCode),
                                       JsonMember("IsNightPushAgree", &LoginCheckResponse::IsNightPushAgree),
                                       JsonMember("AgreeTermsDT", &LoginCheckResponse::AgreeTermsDT)};
};

struct DefaultResponse {
  JsonText Code;
};
template <>
struct JsonModel<DefaultResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &DefaultResponse::Code)};
};

struct AuthPrivacyCountryResponse {
  JsonText Code;
  // The member Data has the type Body here, not the Data record of the version check. Both levels
  // have a Code of their own, giving the shape {"Code":...,"Data":{"Code":...}}, so setting the
  // outer one leaves the nested one untouched.
  std::optional<Body> Data;
};
template <>
struct JsonModel<AuthPrivacyCountryResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &AuthPrivacyCountryResponse::Code),
                                       JsonMember("Data", &AuthPrivacyCountryResponse::Data)};
};

struct AuthPrivacyResponse {
  JsonText Code;
  // Again a member called Data with another type, this time PersonalData. It is empty until
  // assigned; once a default PersonalData is put in, its Age is 0, which differs from having no
  // Data at all.
  std::optional<PersonalData> Data;
};
template <>
struct JsonModel<AuthPrivacyResponse> {
  static constexpr std::tuple kMembers{JsonMember("Code", &AuthPrivacyResponse::Code),
                                       JsonMember("Data", &AuthPrivacyResponse::Data)};
};

}  // namespace VantorServer::Api
