#include "data/LoginAttemptLimiter.h"

namespace VantorServer {

LoginAttemptLimiter::LoginAttemptLimiter(Clock clock, std::size_t maxNames)
    : clock_(std::move(clock)), maxNames_(maxNames) {}

LoginAttemptLimiter::TimePoint LoginAttemptLimiter::Now() const { return clock_(); }

bool LoginAttemptLimiter::IsBlocked(const LoginAttempt& attempt, TimePoint now) {
  // The whole span counts, not its minutes component: an hour and a few seconds is not
  // "within the minute".
  return attempt.NumberOfAttempts > kFreeAttempts && now - attempt.LastAttemptDateTime < kBlockSpan;
}

bool LoginAttemptLimiter::IsExpired(const LoginAttempt& attempt, TimePoint now) const {
  return now - attempt.LastAttemptDateTime > kRecordLifetime;
}

std::optional<LoginAttempt> LoginAttemptLimiter::TryGet(std::string_view name) {
  const TimePoint now = Now();
  std::lock_guard lock(mutex_);
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  if (IsExpired(it->second->second, now)) {
    EraseLocked(it);
    return std::nullopt;
  }
  return it->second->second;
}

void LoginAttemptLimiter::CountFailure(std::string_view name, const std::optional<LoginAttempt>& seen) {
  const TimePoint now = Now();
  std::lock_guard lock(mutex_);
  // Records expire in the order they were last written, as long as the clock runs forward;
  // one that a backward clock left behind is caught by TryGet or by the size bound.
  while (!order_.empty() && IsExpired(order_.front().second, now)) EraseLocked(index_.find(order_.front().first));

  if (!seen) {
    auto it = index_.find(name);
    if (it != index_.end() && !IsExpired(it->second->second, now)) return;
    PutLocked(name, LoginAttempt{now, 1});
  } else {
    PutLocked(name, LoginAttempt{now, seen->NumberOfAttempts + 1});
  }
  while (order_.size() > maxNames_) EraseLocked(index_.find(order_.front().first));
}

void LoginAttemptLimiter::Remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(name);
  if (it != index_.end()) EraseLocked(it);
}

std::size_t LoginAttemptLimiter::Count() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

void LoginAttemptLimiter::SetClock(Clock clock) { clock_ = std::move(clock); }

void LoginAttemptLimiter::PutLocked(std::string_view name, LoginAttempt attempt) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    it->second->second = attempt;
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.emplace_back(std::string(name), attempt);
  auto last = std::prev(order_.end());
  index_.emplace(std::string_view(last->first), last);
}

void LoginAttemptLimiter::EraseLocked(std::unordered_map<std::string_view, Order::iterator>::iterator it) {
  const Order::iterator node = it->second;
  index_.erase(it);  // before the node: the key views the node's name
  order_.erase(node);
}

}  // namespace VantorServer
