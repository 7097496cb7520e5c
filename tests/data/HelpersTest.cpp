// The password hash: SHA-256 of the UTF-8 bytes as 64 upper-case hex digits.
#include <gtest/gtest.h>

#include "data/Helpers.h"

namespace VantorServer {
namespace {

TEST(HelpersTest, HashIsUpperCaseHexSha256) {
  EXPECT_EQ(Helpers::Hash("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(Helpers::Hash(std::string("password")),
            "5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8");
  // UTF-8 bytes of "é" (C3 A9), and a NUL byte inside the text counts.
  EXPECT_EQ(Helpers::Hash("\xC3\xA9"), Helpers::Hash(std::string_view("\xC3\xA9")));
  EXPECT_NE(Helpers::Hash(std::string("a\0b", 3)), Helpers::Hash("a"));
  const std::string hash = Helpers::Hash(std::string(100000, 'x'));
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(HelpersTest, AbsentOrEmptyGivesEmpty) {
  EXPECT_EQ(Helpers::Hash(""), "");
  EXPECT_EQ(Helpers::Hash(std::string()), "");
  EXPECT_EQ(Helpers::Hash(std::optional<std::string>()), "");
  EXPECT_EQ(Helpers::Hash(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(Helpers::Hash(std::optional<std::string>("abc")), Helpers::Hash("abc"));
}

}  // namespace
}  // namespace VantorServer
