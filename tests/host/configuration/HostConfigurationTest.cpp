/*
 * Checks how HostConfiguration merges its sources and derives the environment name and the content
 * root. A test writes its settings files first and then calls the fixture's Build, which writes
 * and loads "config.json", keeps that root in root_ and hands it to HostConfiguration::Build with
 * an explicit environment block, arguments and the scratch directory as working directory. Results
 * are read from the merged configuration, and root_ shows what "config.json" holds by itself. The
 * last test uses the real process environment and working directory instead.
 */
#include "host/configuration/HostConfiguration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/configuration/BindingExtensions.h"
#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ConfigurationException.h"

namespace VantorServer {
namespace {

// A working directory with its "config.json" and optional "appsettings" files.
class HostConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void Write(const std::filesystem::path& relative, const std::string& content) {
    // Creates the folders of a nested name such as "site/appsettings.json"; for a plain name the
    // scratch directory is already there and nothing happens.
    std::filesystem::create_directories((directory_ / relative).parent_path());
    std::ofstream(directory_ / relative, std::ios::binary) << content;
  }

  // Settings files must be written before this call, since the sources are read while the host is
  // built. A second call in one test overwrites "config.json" and replaces root_.
  HostConfiguration Build(const std::string& configJson, const std::vector<std::string>& environment,
                          const std::vector<std::string>& args = {}) {
    Write("config.json", configJson);
    root_ = HostConfiguration::LoadConfigJson(directory_ / "config.json");
    return HostConfiguration::Build(args, root_, environment, directory_);
  }

  std::filesystem::path directory_;
  std::shared_ptr<ConfigurationRoot> root_;
};

// "VANTOR_VantorServerListenPort" loses its prefix and so sets the same key as the plain name.
// Without a source for the key the optional read gives nullopt instead of failing.
TEST_F(HostConfigurationTest, ListenerKeysMayComeFromEnvironmentOrCommandLineOnlyInTheMergedView) {
  struct Case {
    std::vector<std::string> Environment;
    std::vector<std::string> Args;
    std::optional<int> Expected;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"VantorServerListenPort=31001", "StatusServerPort=4000"}, {}, 31001},
      {{}, {"--VantorServerListenPort=31002", "--StatusServerPort=4000"}, 31002},
      {{}, {"/VantorServerListenPort", "31003"}, 31003},
      {{}, {"vantorserverlistenport=31004"}, 31004},
      // The command line comes after the environment.
      {{"VantorServerListenPort=31001"}, {"--VantorServerListenPort", "31005"}, 31005},
      {{"VANTOR_VantorServerListenPort=31006"}, {}, 31006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Environment) + testing::PrintToString(c.Args));
    const HostConfiguration host = Build(R"({"StatusServerIPAddress": "0.0.0.0"})", c.Environment, c.Args);
    EXPECT_EQ(BindingExtensions::GetValue<std::optional<int>>(host.Configuration().get(), "VantorServerListenPort"),
              c.Expected);
    // Keys read from the "config.json" root alone are untouched by the host's sources.
    EXPECT_EQ(BindingExtensions::GetValue<std::optional<int>>(root_.get(), "StatusServerPort"), std::nullopt);
  }
}

// The values 1 to 4 from the settings file, the two variables and the command line lose to 31000,
// whose key matches in lower case. "FromSettings" is absent from "config.json" and so comes
// through from "appsettings.json".
TEST_F(HostConfigurationTest, ConfigJsonWinsOverEveryOtherSource) {
  Write("appsettings.json", R"({"VantorServerListenPort": 1, "FromSettings": "s"})");
  const HostConfiguration host =
      Build(R"({"vantorserverlistenport": 31000, "Empty": ""})",
            {"VantorServerListenPort=2", "VANTOR_VantorServerListenPort=3", "Empty=env"}, {"--VantorServerListenPort=4"});
  EXPECT_EQ(BindingExtensions::GetValue<int>(host.Configuration().get(), "VantorServerListenPort"), 31000);
  // An empty text in "config.json" is a value too, and wins.
  EXPECT_EQ(host.Configuration()->Get("Empty"), "");
  EXPECT_EQ(host.Configuration()->Get("FromSettings"), "s");
}

TEST_F(HostConfigurationTest, SourcesOverrideInTheirOrder) {
  Write("appsettings.json", R"({"A": "settings", "B": "settings", "C": "settings", "D": "settings"})");
  Write("appsettings.Production.json", R"({"B": "production", "C": "production", "D": "production"})");
  // The letters show the order: "VANTORHOST_A" loses to "appsettings.json", the "Production" file
  // overrides that for "B", a plain variable overrides both for "C", and the command line beats
  // the variable for "D". No environment name is given, so the "Production" file is the one read.
  const HostConfiguration host = Build("{}", {"VANTORHOST_A=host", "VANTOR_E=own", "C=environment", "D=environment"},
                                       {"--D", "command line"});
  const auto& merged = host.Configuration();
  EXPECT_EQ(merged->Get("A"), "settings");
  EXPECT_EQ(merged->Get("B"), "production");
  EXPECT_EQ(merged->Get("C"), "environment");
  EXPECT_EQ(merged->Get("D"), "command line");
  EXPECT_EQ(merged->Get("E"), "own");
}

TEST_F(HostConfigurationTest, HostSettingsComeFromThePrefixedVariables) {
  {
    const HostConfiguration host = Build("{}", {});
    EXPECT_EQ(host.EnvironmentName(), "Production");
    EXPECT_EQ(host.ContentRoot(), directory_);
    EXPECT_EQ(host.Configuration()->Get("contentRoot"), directory_.string());
    // The name falls back to "Production", but the default is not stored as a key.
    EXPECT_EQ(host.Configuration()->Get("environment"), std::nullopt);
  }
  {
    // The second prefix is read after the first; "__" nests.
    const HostConfiguration host =
        Build("{}", {"VANTORHOST_ENVIRONMENT=Staging", "VANTOR_environment=Development",
                     "VANTOR_Logging__LogLevel__Default=Warning"});
    EXPECT_EQ(host.EnvironmentName(), "Development");
    EXPECT_EQ(host.Configuration()->Get("Logging:LogLevel:Default"), "Warning");
    EXPECT_EQ(host.Configuration()->GetChildKeys("logging:loglevel"), std::vector<std::string>{"Default"});
  }
  {
    const HostConfiguration host = Build("{}", {"VANTORHOST_environment="});
    EXPECT_EQ(host.EnvironmentName(), "Production");
  }
}

TEST_F(HostConfigurationTest, EnvironmentNameAndContentRootSelectTheSettingsFiles) {
  Write("appsettings.Development.json", R"({"Which": "development in working directory"})");
  Write("site/appsettings.json", R"({"Which": "site"})");
  Write("site/appsettings.Development.json", R"({"Which": "site development"})");
  EXPECT_EQ(Build("{}", {"VANTOR_ENVIRONMENT=Development"}).Configuration()->Get("Which"),
            "development in working directory");
  // The relative "site" is resolved against the working directory, and the settings files are then
  // taken from there, the one for "Development" overriding the general one.
  const HostConfiguration host = Build("{}", {"VANTOR_ENVIRONMENT=Development", "VANTOR_contentRoot=site"});
  EXPECT_EQ(host.ContentRoot(), directory_ / "site");
  EXPECT_EQ(host.Configuration()->Get("Which"), "site development");
  // The environment name from elsewhere does not pick a settings file.
  EXPECT_EQ(Build("{}", {"ENVIRONMENT=Development"}).Configuration()->Get("Which"), std::nullopt);
}

TEST_F(HostConfigurationTest, BrokenSettingsFileEndsTheBuild) {
  // The two names differ in letter case alone and count as duplicates; the file may be absent, but
  // a broken one still ends the build.
  Write("appsettings.json", "{\"a\": 1, \"A\": 2}");
  EXPECT_THROW(Build("{}", {}), ConfigurationException);
}

TEST_F(HostConfigurationTest, MergedChildKeysIncludeConfigJson) {
  Write("appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Information"}}})");
  const HostConfiguration host = Build(R"({"Logging": {"LogLevel": {"VantorServer": "Trace"}}})", {});
  // Children merge across files, so "config.json" adds "VantorServer" without removing "Default".
  EXPECT_EQ(host.Configuration()->GetChildKeys("Logging:LogLevel"),
            (std::vector<std::string>{"Default", "VantorServer"}));
}

TEST(HostConfigurationProcessTest, ReadsTheProcessEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(setenv("VANTOR_HostConfigurationProcessTest", "seen", 1), 0);
  const auto root = ConfigurationBuilder().AddInMemoryCollection({{"k", "v"}}).Build();
  const HostConfiguration host = HostConfiguration::Build({"--arg=1"}, root);
  // The variable is visible to the whole process, so it is removed as soon as the host is built;
  // the host holds the value by then.
  unsetenv("VANTOR_HostConfigurationProcessTest");
  EXPECT_EQ(host.Configuration()->Get("HostConfigurationProcessTest"), "seen");
  EXPECT_EQ(host.Configuration()->Get("arg"), "1");
  EXPECT_EQ(host.Configuration()->Get("k"), "v");
  EXPECT_EQ(host.ContentRoot(), std::filesystem::current_path());
}

}  // namespace
}  // namespace VantorServer
