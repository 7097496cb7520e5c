/*
 * Checks how configuration values from several sources are merged, looked up and loaded, using
 * in-memory collections, environment blocks and JSON files. The merge tests build a
 * ConfigurationRoot from two collections and read it back by key or by parent, and the comparer
 * tests cover the letter case and number rules that lookups follow. The file tests write into a
 * scratch directory, load from there and examine either the values or the exception with its
 * cause. That directory is made in SetUp and deleted in TearDown.
 */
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

// Adds the second collection after the first, so its values win; left out, it is a source without
// keys.
std::shared_ptr<ConfigurationRoot> Memory(Values first, Values second = {}) {
  return ConfigurationBuilder().AddInMemoryCollection(std::move(first)).AddInMemoryCollection(std::move(second)).Build();
}

TEST(ConfigurationRootTest, LaterSourceWinsAndKeysIgnoreCase) {
  const auto root = Memory({{"LogsPath", "a"}, {"Only:First", "1"}}, {{"logspath", "b"}});
  EXPECT_EQ(root->Get("LOGSPATH"), "b");
  EXPECT_EQ(root->Get("only:FIRST"), "1");
  // "Only" is merely the parent of "Only:First" and has no value of its own, so it reads like a
  // missing key.
  EXPECT_EQ(root->Get("Only"), std::nullopt);
  EXPECT_EQ(root->Get("Missing"), std::nullopt);
}

// A null entry lets the search go on to the earlier source, so "Key" gives "earlier"; the empty
// text of "Blank" is a value and hides the earlier one.
TEST(ConfigurationRootTest, AKeyWithoutValueDoesNotHideAnEarlierValue) {
  const auto root = Memory({{"Key", "earlier"}, {"Blank", "earlier"}}, {{"Key", std::nullopt}, {"Blank", ""}});
  EXPECT_EQ(root->Get("Key"), "earlier");
  EXPECT_EQ(root->Get("Blank"), "");
}

// Children of both sources appear once, in the spelling met first: "Logging" and "LOGGING" give
// "Logging". Segments that are numbers are ordered by value and come before names, so "1" of the
// second source precedes "2" and "10" of the first. "Empty" is listed although it has no value.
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

// The inner root is added last, so its "A" replaces "before", while "B", which it lacks, falls
// through to the outer collection. Children of "Section" are gathered from both.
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

// The name is looked up below "ConnectionStrings", ignoring letter case. An empty entry comes back
// as an empty text and an absent one as nullopt, so callers can tell them apart.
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
  // Both numbers exceed 64 bits, yet the 20 nines must sort before the 21-digit number; a
  // comparison as plain text would put the one starting with 1 first.
  EXPECT_LT(ConfigurationKeyComparer::Compare("99999999999999999999", "100000000000000000000"), 0);
}

struct FoldCase {
  std::string Left;
  std::string Right;
  int Expected;  // sign of the comparison
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << testing::PrintToString(c.Left + " | " + c.Right); }

class KeyCaseFoldingTest : public testing::TestWithParam<FoldCase> {};

TEST_P(KeyCaseFoldingTest, FoldsLetterCaseInEveryScript) {
  const FoldCase& c = GetParam();
  auto sign = [](int value) { return (value > 0) - (value < 0); };
  EXPECT_EQ(sign(ConfigurationKeyComparer::CompareIgnoreCase(c.Left, c.Right)), c.Expected);
  EXPECT_EQ(sign(ConfigurationKeyComparer::CompareIgnoreCase(c.Right, c.Left)), -c.Expected);
  EXPECT_EQ(ConfigurationKeyComparer::EqualsIgnoreCase(c.Left, c.Right), c.Expected == 0);
  // Found in the other letter case, as a key and as the parent of a key.
  const auto root = Memory({{c.Left, "value"}, {c.Left + ":child", "x"}});
  EXPECT_EQ(root->Get(c.Right).has_value(), c.Expected == 0);
  EXPECT_EQ(root->GetChildKeys(c.Right), c.Expected == 0 ? std::vector<std::string>{"child"} : std::vector<std::string>{});
}

// Expected is 1 where Left sorts after Right: "straße" comes after "STRASSE", since at the fifth
// letter "ß" is compared with "S" and counts as the later one.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyCaseFoldingTest,
    testing::Values(FoldCase{"LogsPath", "LOGSPATH", 0},
                    FoldCase{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},                        // "Été", "éTÉ"
                    FoldCase{"\xCE\xA3", "\xCF\x83", 0},                                         // "Σ", "σ"
                    FoldCase{"\xCF\x82", "\xCF\x83", 0},                                         // final "ς", "σ"
                    FoldCase{"\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", 0},  // "КЛЮЧ"
                    FoldCase{"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 0},                         // Deseret, four bytes
                    // Folded letters of different lengths: the Kelvin sign and "k", the long "s".
                    FoldCase{"\xE2\x84\xAA" "ey", "KEY", 0}, FoldCase{"Po\xC5\xBFt", "POST", 0},
                    // Foldings to more than one letter are not simple ones: "ß" is not "ss".
                    FoldCase{"stra\xC3\x9F" "e", "STRASSE", 1}, FoldCase{"\xC4\xB0", "i", 1},
                    FoldCase{"\xC3\xA9", "e", 1}, FoldCase{"a\xC3\xA9", "A\xC3\xA9z", -1},
                    // Bytes that are no UTF-8 compare as themselves, after every letter.
                    FoldCase{"\xFF", "\xFE", 1}, FoldCase{"\xC3", "\xC3\xA9", 1},
                    FoldCase{"\xC0\xAF", "/", 1}, FoldCase{"a\xFF", "A\xFF", 0}));

// The length counts bytes of the text and not of the prefix, because letters that fold together
// may differ in size: the Kelvin sign takes three bytes and matches the one-byte "k", giving 3,
// and the other way round gives 1. Cutting the prefix off the text needs the former. No match
// gives nullopt, which differs from the 0 of an empty prefix.
TEST(ConfigurationKeyComparerTest, PrefixMatchGivesTheLengthInTheText) {
  EXPECT_EQ(ConfigurationKeyComparer::MatchPrefixIgnoreCase("VANTOR_X", "vantor_"), 7u);
  EXPECT_EQ(ConfigurationKeyComparer::MatchPrefixIgnoreCase("\xE2\x84\xAA:x", "k"), 3u);
  EXPECT_EQ(ConfigurationKeyComparer::MatchPrefixIgnoreCase("k:x", "\xE2\x84\xAA"), 1u);
  EXPECT_EQ(ConfigurationKeyComparer::MatchPrefixIgnoreCase("ab", "abc"), std::nullopt);
  EXPECT_EQ(ConfigurationKeyComparer::MatchPrefixIgnoreCase("ab", ""), 0u);
}

struct EnvCase {
  std::vector<std::string> Environment;
  std::string Prefix;
  Values Expected;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << testing::PrintToString(c.Environment); }

class EnvironmentVariablesTest : public testing::TestWithParam<EnvCase> {};

// The expected entries are in key order ignoring letter case, and not in the order of the block,
// so "environment" stands before "Logging:LogLevel:Default".
TEST_P(EnvironmentVariablesTest, TakesTheVariablesOfThePrefix) {
  const ConfigurationProvider::Data data =
      EnvironmentVariablesConfigurationProvider::Parse(GetParam().Environment, GetParam().Prefix);
  EXPECT_EQ(Values(data.begin(), data.end()), GetParam().Expected);
}

// "A___B" becomes "A:_B" because the leftmost two underscores are replaced first. "NOEQUALS" has
// no "=" and "=hidden" no name, so both are left out. With "VANTOR_A=1" and "VANTOR_a=2" the later
// value wins under the first spelling, giving "A" with "2".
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
        EnvCase{{"VANTOR_=x", "VANTOR_A=1", "VANTOR_a=2"}, "VANTOR_", {{"A", "2"}}},
        // The prefix in another letter case that is longer in bytes (the long "s").
        EnvCase{{"VANTORHO\xC5\xBFT_environment=Staging"}, "VANTORHOST_", {{"environment", "Staging"}}}));

// A scratch directory for settings files, removed after each test.
class ConfigurationFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-config-XXXXXX").string();
    // mkdtemp writes the final name over the six X's, so it needs a writable buffer; directory_ is
    // set only once the directory exists.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path Write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = directory_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it. An existing file is emptied first.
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
  // The working directory belongs to the whole process, so it is put back before the expectation
  // runs. Without an exception the message stays empty and the comparison fails. The expected path
  // has no "sub/..", although "sub" does not exist.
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
  // The path exists but is no regular file, so it is reported as missing and not as a load
  // failure.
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
      // ADD_FAILURE does not leave the test as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const ConfigurationException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load configuration from file '" + path.string() + "'.");
      // rethrow_exception must not be given a null pointer, so a missing cause ends the test here.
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
  // The optional flag excuses absence and not content: the file is there, and "{,}" is no JSON.
  const std::filesystem::path path = Write("appsettings.json", "{,}");
  EXPECT_THROW(ConfigurationBuilder().AddJsonFile(path, true).Build(), ConfigurationException);
}

// The bytes before the brace are the UTF-8 byte order mark. The key written as "logspath" is found
// as "LogsPath", and the number 8080 is read back as text.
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
  // File permissions do not hold root back, so the load would succeed and the test would fail.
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
