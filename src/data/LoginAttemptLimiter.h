// Counts failed logins per user name and tells when a name must wait before its password is
// checked again; one process-wide instance is shared by every UserService.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "data/LoginAttempt.h"

namespace VantorServer {

class LoginAttemptLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Failures a name may collect before it is held to one try per kBlockSpan.
  static constexpr std::int32_t kFreeAttempts = 10;
  static constexpr std::chrono::minutes kBlockSpan{1};
  // Names that are tried and never log in would otherwise pile up for the life of the
  // process: a record lives a day after its last failure, and the table keeps only the
  // kMaxNames most recently failed names. A dropped name simply counts anew.
  static constexpr std::chrono::hours kRecordLifetime{24};
  static constexpr std::size_t kMaxNames = 100'000;

  explicit LoginAttemptLimiter(Clock clock = SystemNow, std::size_t maxNames = kMaxNames);

  static TimePoint SystemNow() { return std::chrono::system_clock::now(); }
  LoginAttemptLimiter(const LoginAttemptLimiter&) = delete;
  LoginAttemptLimiter& operator=(const LoginAttemptLimiter&) = delete;

  // The current time (UTC) by this limiter's clock.
  TimePoint Now() const;

  // Whether a name with this record must not be checked now: it has more than
  // kFreeAttempts failures and less than a whole kBlockSpan has passed since the last one
  // (a span that is negative because the clock went back counts as less).
  static bool IsBlocked(const LoginAttempt& attempt, TimePoint now);

  // The record of the name, if it has one that has not expired. Names are compared exactly.
  std::optional<LoginAttempt> TryGet(std::string_view name);

  // Counts one more failure of the name. `seen` is what TryGet gave before the password was
  // checked: without it the name starts at 1 unless a concurrent login added a record
  // meanwhile (that one stays); with it the record becomes seen's count plus 1.
  void CountFailure(std::string_view name, const std::optional<LoginAttempt>& seen);

  // Forgets the name's failures (after a successful login).
  void Remove(std::string_view name);

  std::size_t Count() const;

  // Replaces the clock; only for tests, while nobody else uses the limiter.
  void SetClock(Clock clock);

 private:
  using Entry = std::pair<std::string, LoginAttempt>;
  using Order = std::list<Entry>;

  bool IsExpired(const LoginAttempt& attempt, TimePoint now) const;
  void PutLocked(std::string_view name, LoginAttempt attempt);
  void EraseLocked(std::unordered_map<std::string_view, Order::iterator>::iterator it);

  Clock clock_;
  const std::size_t maxNames_;
  mutable std::mutex mutex_;
  // Least recently failed first; the index keys view the names held by the list nodes,
  // which never move.
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;
};

}  // namespace VantorServer
