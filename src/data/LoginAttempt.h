// The failed logins of one user name: when the last counted failure happened and how many
// failures have been counted since that name last logged in.
#pragma once

#include <chrono>
#include <cstdint>

namespace VantorServer {

struct LoginAttempt {
  std::chrono::system_clock::time_point LastAttemptDateTime;  // UTC
  std::int32_t NumberOfAttempts = 0;

  bool operator==(const LoginAttempt&) const = default;
};

}  // namespace VantorServer
