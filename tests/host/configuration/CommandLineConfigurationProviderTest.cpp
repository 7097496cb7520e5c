#include "host/configuration/CommandLineConfigurationProvider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VantorServer {
namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ArgsCase {
  std::vector<std::string> Args;
  Entries Expected;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << testing::PrintToString(c.Args); }

class CommandLineFormTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineFormTest, SetsTheKeysOfTheSupportedForms) {
  const ConfigurationProvider::Data data = CommandLineConfigurationProvider::Parse(GetParam().Args);
  EXPECT_EQ(Entries(data.begin(), data.end()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineFormTest,
    testing::Values(
        ArgsCase{{}, {}},
        ArgsCase{{"--VantorServerListenPort=31001"}, {{"VantorServerListenPort", "31001"}}},
        ArgsCase{{"--VantorServerListenPort", "31001"}, {{"VantorServerListenPort", "31001"}}},
        ArgsCase{{"/VantorServerListenPort=31001"}, {{"VantorServerListenPort", "31001"}}},
        ArgsCase{{"/VantorServerListenPort", "31001"}, {{"VantorServerListenPort", "31001"}}},
        ArgsCase{{"VantorServerListenPort=31001"}, {{"VantorServerListenPort", "31001"}}},
        // Nested keys, values with "=" or blanks, empty values.
        ArgsCase{{"--Logging:LogLevel:Default=Warning"}, {{"Logging:LogLevel:Default", "Warning"}}},
        ArgsCase{{"--cs=Server=x;Port=3306"}, {{"cs", "Server=x;Port=3306"}}},
        ArgsCase{{"--name", "two words"}, {{"name", "two words"}}},
        ArgsCase{{"--empty=", "other="}, {{"empty", ""}, {"other", ""}}},
        // The value of a "--Key Value" pair is taken as it is, even when it looks like a key.
        ArgsCase{{"--a", "--b=1"}, {{"a", "--b=1"}}},
        ArgsCase{{"--a", "--b", "2"}, {{"a", "--b"}}},
        // Later wins, also when the letter case differs; the first spelling of the key stays.
        ArgsCase{{"--Port=1", "PORT=2", "/port", "3"}, {{"Port", "3"}}},
        // Skipped: no prefix and no "=", short switches, a key at the end without value,
        // empty keys.
        ArgsCase{{"plain", "--a=1"}, {{"a", "1"}}},
        ArgsCase{{"-a=1", "-b", "2", "-", "--c=3"}, {{"c", "3"}}},
        ArgsCase{{"--a=1", "--dangling"}, {{"a", "1"}}},
        ArgsCase{{"/dangling"}, {}},
        ArgsCase{{"--=1", "=2", "/=3", "--", "4", "--x=5"}, {{"x", "5"}}}));

}  // namespace
}  // namespace VantorServer
