#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ConfigurationException.h"
#include "host/configuration/ConfigurationKeyComparer.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/configuration/EnvironmentVariablesConfigurationProvider.h"
#include "host/Exception.h"
#include "host/FileNotFoundException.h"
#include "host/FormatException.h"
#include "host/configuration/HostConfiguration.h"
#include "host/configuration/JsonConfigurationProvider.h"

namespace VantorServer {
namespace {

using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::shared_ptr<ConfigurationRoot> Memory(Values first, Values second = {}) {
  return ConfigurationBuilder().AddInMemoryCollection(std::move(first)).AddInMemoryCollection(std::move(second)).Build();
}

TEST(ConfigurationRootTest, LaterSourceWinsAndKeysIgnoreCase) {
  const auto root = Memory({{"LogsPath", "a"}, {"Only:First", "1"}}, {{"logspath", "b"}});
  EXPECT_EQ(root->Get("LOGSPATH"), "b");
  EXPECT_EQ(root->Get("only:FIRST"), "1");
  EXPECT_EQ(root->Get("Only"), std::nullopt);
  EXPECT_EQ(root->Get("Missing"), std::nullopt);
}

TEST(ConfigurationRootTest, AKeyWithoutValueDoesNotHideAnEarlierValue) {
  const auto root = Memory({{"Key", "earlier"}, {"Blank", "earlier"}}, {{"Key", std::nullopt}, {"Blank", ""}});
  EXPECT_EQ(root->Get("Key"), "earlier");
  EXPECT_EQ(root->Get("Blank"), "");
}

TEST(ConfigurationRootTest, ChildKeysAreMergedOnceInNumericThenNameOrder) {
  const auto root = Memory({{"Logging:LogLevel:Default", "Information"}, {"List:10", "j"}, {"List:2", "b"},
                            {"List:Name", "n"}, {"Top", "t"}},
                           {{"logging:loglevel:Network", "Warning"}, {"LOGGING:Console:x", "1"}, {"List:1", "a"},
                            {"Empty", std::nullopt}});
  EXPECT_EQ(root->GetChildKeys(""), (std::vector<std::string>{"Empty", "List", "Logging", "Top"}));
  EXPECT_EQ(root->GetChildKeys("logging"), (std::vector<std::string>{"Console", "LogLevel"}));
  EXPECT_EQ(root->GetChildKeys("Logging:LOGLEVEL"), (std::vector<std::string>{"Default", "Network"}));
  EXPECT_EQ(root->GetChildKeys("List"), (std::vector<std::string>{"1", "2", "10", "Name"}));
  EXPECT_TRUE(root->GetChildKeys("Top").empty());
  EXPECT_TRUE(root->GetChildKeys("Missing").empty());
  // A prefix of a key's segment is not its parent.
  EXPECT_TRUE(root->GetChildKeys("Log").empty());
}

TEST(ConfigurationRootTest, ChainedConfigurationIsASourceLikeAnyOther) {
  const auto inner = Memory({{"A", "inner"}, {"Section:X", "1"}});
  const auto outer = ConfigurationBuilder()
                         .AddInMemoryCollection({{"a", "before"}, {"B", "before"}, {"Section:Y", "2"}})
                         .AddConfiguration(inner)
                         .Build();
  EXPECT_EQ(outer->Get("A"), "inner");
  EXPECT_EQ(outer->Get("B"), "before");
  EXPECT_EQ(outer->GetChildKeys("section"), (std::vector<std::string>{"X", "Y"}));
}

TEST(ConfigurationRootTest, ConnectionStringIsTheUnconvertedValue) {
  const auto root = Memory({{"ConnectionStrings:qx_user_db", "Server=127.0.0.1;Port=3306;"}, {"ConnectionStrings:redis", ""}});
  EXPECT_EQ(GetConnectionString(*root, "qx_user_db"), "Server=127.0.0.1;Port=3306;");
  EXPECT_EQ(GetConnectionString(*root, "QX_USER_DB"), "Server=127.0.0.1;Port=3306;");
  EXPECT_EQ(GetConnectionString(*root, "redis"), "");
  EXPECT_EQ(GetConnectionString(*root, "qx_game_db"), std::nullopt);
}

TEST(ConfigurationKeyComparerTest, OrdersSegmentsNumericallyAndIgnoresCase) {
  EXPECT_LT(ConfigurationKeyComparer::Compare("2", "10"), 0);
  EXPECT_LT(ConfigurationKeyComparer::Compare("9", "a"), 0);
  EXPECT_LT(ConfigurationKeyComparer::Compare("a:2", "a:10"), 0);
  EXPECT_LT(ConfigurationKeyComparer::Compare("a", "a:b"), 0);
  EXPECT_EQ(ConfigurationKeyComparer::Compare("Name", "nAME"), 0);
  EXPECT_LT(ConfigurationKeyComparer::Compare("99999999999999999999", "100000000000000000000"), 0);
}

struct EnvCase {
  std::vector<std::string> Environment;
  std::string Prefix;
  Values Expected;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << testing::PrintToString(c.Environment); }

class EnvironmentVariablesTest : public testing::TestWithParam<EnvCase> {};

TEST_P(EnvironmentVariablesTest, TakesTheVariablesOfThePrefix) {
  const ConfigurationProvider::Data data =
      EnvironmentVariablesConfigurationProvider::Parse(GetParam().Environment, GetParam().Prefix);
  EXPECT_EQ(Values(data.begin(), data.end()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, EnvironmentVariablesTest,
    testing::Values(
        EnvCase{{"PATH=/bin", "VantorServerListenPort=31001"}, "", {{"PATH", "/bin"}, {"VantorServerListenPort", "31001"}}},
        EnvCase{{"VANTOR_Logging__LogLevel__Default=Debug", "PATH=/bin", "vantor_environment=Development"},
                "VANTOR_",
                {{"environment", "Development"}, {"Logging:LogLevel:Default", "Debug"}}},
        // Values keep every "=", and "__" only ever stands for ":" in names.
        EnvCase{{"X__Y=a=b__c", "A___B=1", "Z=", "NOEQUALS", "=hidden"},
                "",
                {{"A:_B", "1"}, {"X:Y", "a=b__c"}, {"Z", ""}}},
        // The prefix alone names no key.
        EnvCase{{"VANTOR_=x", "VANTOR_A=1", "VANTOR_a=2"}, "VANTOR_", {{"A", "2"}}}));

// A scratch directory for settings files, removed after each test.
class ConfigurationFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path Write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = directory_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(ConfigurationFileTest, MissingRequiredFileNamesTheFileAndItsFullPath) {
  const std::filesystem::path path = directory_ / "config.json";
  try {
    HostConfiguration::LoadConfigJson(path);
    FAIL() << "no failure";
  } catch (const FileNotFoundException& e) {
    EXPECT_EQ(std::string(e.what()), "The configuration file 'config.json' was not found and is not optional. "
                                     "The expected physical path was '" + path.string() + "'.");
    EXPECT_EQ(e.FileName(), path.string());
  }
}

TEST_F(ConfigurationFileTest, RelativePathIsReportedInFull) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory_);
  std::string message;
  try {
    HostConfiguration::LoadConfigJson("sub/../config.json");
  } catch (const FileNotFoundException& e) {
    message = e.what();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(message, "The configuration file 'config.json' was not found and is not optional. "
                     "The expected physical path was '" + (directory_ / "config.json").string() + "'.");
}

TEST_F(ConfigurationFileTest, DirectoryIsNotTheFile) {
  std::filesystem::create_directory(directory_ / "config.json");
  EXPECT_THROW(HostConfiguration::LoadConfigJson(directory_ / "config.json"), FileNotFoundException);
}

TEST_F(ConfigurationFileTest, MissingOptionalFileIsEmpty) {
  const auto root = ConfigurationBuilder().AddJsonFile(directory_ / "appsettings.json", true).Build();
  EXPECT_TRUE(root->GetChildKeys("").empty());
}

TEST_F(ConfigurationFileTest, LoadFailuresNameTheFullPathWithTheReasonAsCause) {
  struct Case {
    const char* Content;
    const char* Cause;
  };
  const Case cases[] = {
      {"{\"a\": ", "Could not parse the JSON file."},
      {"[1, 2]", "Top-level JSON element must be an object. Instead, 'Array' was found."},
      {"{\"LogsPath\": \"a\", \"LOGSPATH\": \"b\"}", "A duplicate key 'LOGSPATH' was found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content);
    const std::filesystem::path path = Write("config.json", c.Content);
    try {
      HostConfiguration::LoadConfigJson(path);
      ADD_FAILURE() << "no failure";
    } catch (const ConfigurationException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load configuration from file '" + path.string() + "'.");
      ASSERT_TRUE(e.InnerException());
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const FormatException& cause) {
        EXPECT_STREQ(cause.what(), c.Cause);
      }
      const std::string text = ExceptionFullText(e);
      EXPECT_NE(text.find(" ---> VantorServer.FormatException: " + std::string(c.Cause)), std::string::npos) << text;
    }
  }
}

TEST_F(ConfigurationFileTest, OptionalFileThatDoesNotParseStillFails) {
  const std::filesystem::path path = Write("appsettings.json", "{,}");
  EXPECT_THROW(ConfigurationBuilder().AddJsonFile(path, true).Build(), ConfigurationException);
}

TEST_F(ConfigurationFileTest, ReadsAFileWithByteOrderMarkCommentsAndTrailingCommas) {
  const auto path = Write("config.json",
                          "\xEF\xBB\xBF{\n"
                          "  // where the logs go\n"
                          "  \"logspath\": \"/var/log/vantor\",\n"
                          "  \"APIListenPort\": 8080, /* plain HTTP */\n"
                          "  \"ConnectionStrings\": { \"redis\": \"127.0.0.1:6379\", },\n"
                          "}\n");
  const auto root = HostConfiguration::LoadConfigJson(path);
  EXPECT_EQ(root->Get("LogsPath"), "/var/log/vantor");
  EXPECT_EQ(root->Get("APIListenPort"), "8080");
  EXPECT_EQ(GetConnectionString(*root, "redis"), "127.0.0.1:6379");
}

TEST_F(ConfigurationFileTest, UnreadableFileFailsWithTheLoadMessage) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto path = Write("config.json", "{}");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  try {
    HostConfiguration::LoadConfigJson(path);
    FAIL() << "no failure";
  } catch (const ConfigurationException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load configuration from file '" + path.string() + "'.");
  }
}

}  // namespace
}  // namespace VantorServer
