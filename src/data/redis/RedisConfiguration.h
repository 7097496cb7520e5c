// The settings of one Redis configuration string: the server end points to try, in order,
// and the client options ("127.0.0.1:6379,connectTimeout=5000,password=...").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantorServer {

class RedisConfiguration {
 public:
  struct EndPoint {
    std::string Host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t Port = kDefaultPort;

    // "host:port", with brackets around an IPv6 address.
    std::string ToString() const;
    bool operator==(const EndPoint&) const = default;
  };

  static constexpr std::uint16_t kDefaultPort = 6379;

  // Comma-separated items, blanks around each ignored, empty items skipped. An item without
  // "=" is an end point: "host", "host:port", "[v6-address]" or "[v6-address]:port" (a bare
  // IPv6 address takes the default port). An item with "=" is an option, its name compared
  // without regard to letter case and its value taken up to the next comma; a value that
  // begins with ' or " runs to the closing quote instead (a doubled quote inside stands for
  // one) and so may hold commas: password="se,cret".
  //   connectTimeout   ms, 1..             bounds the connect and its handshake (default 5000)
  //   syncTimeout      ms, 1..             bounds the wait for a command's answer (default 5000)
  //   user             text                ACL user name, sent with the password
  //   password         text                sent with AUTH after every connect
  //   defaultDatabase  0..                 the database of a connection that selects none
  //   abortConnect     true | false        true: fail at once when no server answers at the
  //                                        start; false: keep connecting in the background
  //   keepAlive        s, 0..              TCP keep-alive idle time, 0 switches it off
  // Booleans also accept yes/no, on/off, 1/0. An unknown option, a malformed value, an
  // option without a name, an unclosed quote, no end point at all, or a user without a
  // password throws ArgumentException naming the item. No message shows any part of a
  // password: after an unquoted password, whose value a comma may have cut short, an end
  // point or an item that is not a valid option is refused without being named.
  static RedisConfiguration Parse(std::string_view text);

  std::vector<EndPoint> EndPoints;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds SyncTimeout{5000};
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::optional<int> DefaultDatabase;
  bool AbortConnect = true;
  std::chrono::seconds KeepAlive{60};

  bool operator==(const RedisConfiguration&) const = default;
};

}  // namespace VantorServer
