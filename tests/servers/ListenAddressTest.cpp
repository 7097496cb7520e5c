// Listening end points from the two configuration keys, and end points in log lines.
#include <gtest/gtest.h>

#include "host/ArgumentException.h"
#include "host/FormatException.h"
#include "servers/ListenAddress.h"

namespace VantorServer {
namespace {

TEST(ListenAddressTest, KeysOrDefaultsGiveTheEndPoint) {
  struct Case {
    std::optional<std::string> address;
    std::optional<int> port;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0.0.0.0:31000"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"::1", 65535, "[::1]:65535"},
      {"::", 31001, "[::]:31001"},
      {std::nullopt, 3000, "0.0.0.0:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ListenAddress::Text(ListenAddress::Parse(c.address, c.port, "0.0.0.0", 31000)), c.expected);
  }
}

TEST(ListenAddressTest, BadKeysFailWithTheirMessages) {
  // An empty address is a present key, so it must fail and not fall back to 0.0.0.0.
  for (const char* address : {"", "localhost", "256.1.1.1", "1.2.3.4:80", " 127.0.0.1"}) {
    SCOPED_TRACE(address);
    try {
      ListenAddress::Parse(std::string(address), std::nullopt, "0.0.0.0", 1);
      ADD_FAILURE() << "parsed";
    } catch (const FormatException& e) {
      EXPECT_STREQ(e.what(), "An invalid IP address was specified.");
    }
  }
  // -1 and 65536 lie just outside the range whose ends, 0 and 65535, the test above accepts.
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    try {
      ListenAddress::Parse(std::nullopt, port, "0.0.0.0", 1);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentException& e) {
      EXPECT_STREQ(e.what(), "Specified argument was out of the range of valid values. (Parameter 'port')");
    }
  }
}

}  // namespace
}  // namespace VantorServer
