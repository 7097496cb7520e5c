// How a stored user-count value becomes a number (no server needed).
#include <gtest/gtest.h>

#include <string>

#include "data/RedisService.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

TEST(RedisUserCountTest, IntegersAreReadAndEverythingElseIsZero) {
  // The form of the whole value is settled before its size: the long row of nines ending in x
  // gives 0 and no overflow. Leading zeros add nothing to the size, so a 26-digit 42 is still 42.
  const std::pair<std::optional<std::string>, std::int32_t> cases[] = {
      {std::nullopt, 0},  // missing key
      {"", 0},
      {"57", 57},
      {"0", 0},
      {"-3", -3},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"00000000000000000000000042", 42},  // leading zeros do not overflow
      {"12a", 0},
      {"a12", 0},
      {"-", 0},
      {"--3", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5\n", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1,000", 0},
      {std::string("5\0", 2), 0},
      {"\xd9\xa5", 0},                  // a non-ASCII digit
      {"99999999999999999999999x", 0},  // not an integer, however long
  };
  for (const auto& [value, expected] : cases) {
    // The quotes make blanks and line breaks at the ends of a failing value visible.
    SCOPED_TRACE(value ? "\"" + *value + "\"" : std::string("missing"));
    EXPECT_EQ(RedisService::ParseUserCount(value), expected);
  }
}

TEST(RedisUserCountTest, IntegersBeyondThirtyTwoBitsOverflow) {
  // 2147483648 and -2147483649 lie one step outside the 32-bit range, and the last value exceeds
  // 64 bits too. All are well-formed integers, so they throw instead of counting as 0.
  for (const char* value : {"3000000000", "2147483648", "-2147483649", "99999999999999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(RedisService::ParseUserCount(std::string_view(value)), OverflowException);
  }
}

TEST(RedisUserCountTest, OverflowMessageShowsAShortenedValue) {
  const std::string huge(10000, '9');
  try {
    RedisService::ParseUserCount(std::string_view(huge));
    FAIL() << "no overflow";
  } catch (const OverflowException& e) {
    // With 10,000 digits going in, a message under 200 characters can hold only a part of the
    // value.
    EXPECT_LT(std::string(e.what()).size(), 200u);
  }
}

}  // namespace
}  // namespace VantorServer
