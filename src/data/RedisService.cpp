/*
 * Reads a world's user count from Redis over one connection that the constructor sets up. Both
 * forms of GetUserCount end in the same callback, which passes the stored text to Count; that
 * parses and logs it, and failures travel to the completion handler as an exception_ptr.
 */
#include "data/RedisService.h"

#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "data/redis/RedisConfiguration.h"
#include "host/ArgumentException.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

RedisConfiguration ReadConfiguration(const std::shared_ptr<IConfigurationRoot>& config) {
  std::optional<std::string> text = config ? GetConnectionString(*config, "redis") : std::nullopt;
  if (!text) throw ArgumentException("Redis host not specified");
  return RedisConfiguration::Parse(*text);
}

}  // namespace

RedisService::RedisService(LoggerPtr logger, std::shared_ptr<IConfigurationRoot> config) : logger_(std::move(logger)) {
  // Checked before the configuration is read, so a null logger is the first error reported; Count
  // relies on logger_ being set.
  if (!logger_) throw ArgumentNullException("logger");
  connection_ = std::make_unique<RedisConnection>(ReadConfiguration(config), kUserCountDatabase, logger_);
}

RedisService::~RedisService() = default;

boost::asio::awaitable<std::int32_t> RedisService::GetUserCount(std::int32_t worldId) {
  // The completion-token overload does the read; with use_awaitable a failure it reports is thrown
  // at the caller's co_await.
  return GetUserCount(worldId, boost::asio::use_awaitable);
}

std::string RedisService::UserCountKey(std::int32_t worldId) { return std::to_string(worldId) + ":WorldServer:UserCount"; }

std::exception_ptr RedisService::Count(std::int32_t worldId, const std::optional<std::string>& value,
                                       std::int32_t& count) {
  // Nothing thrown by parsing or logging may escape into the Redis callback, or the handler would
  // never be called.
  try {
    count = ParseUserCount(value);
    logger_->LogInformation("Redis->GetUserCount({worldId}) => {result}", worldId, count);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

std::int32_t RedisService::ParseUserCount(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view digits = *value;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  // Up to 2^31 in magnitude for "-", 2^31 - 1 without; leading zeros are digits like any other.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;  // not an integer at all, whatever its length
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      // For 2147483648 the last digit passes the limit without a sign but only reaches it with
      // "-". Once set, adding stops, so the 64-bit magnitude cannot overflow, yet later characters
      // are still checked: 99999999999x gives 0, not an exception.
      overflow = magnitude > limit;
    }
  }
  if (overflow) {
    constexpr std::size_t kShown = 40;  // the value is not ours: keep the message short
    std::string shown(value->substr(0, kShown));
    if (value->size() > kShown) shown += "...";
    throw OverflowException("The user count '" + shown + "' is outside the range of a 32-bit integer");
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace VantorServer
