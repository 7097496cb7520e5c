// The built server applies its "HttpServer" section again when "appsettings.json" changes:
// an end point added and one removed while the program's own end point stays, and a broken
// section that is logged and changes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "http/HttpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/FreePort.h"
#include "support/ServerFolderTest.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using Testing::ChildProcess;
using Testing::FreePort;
using Testing::ReservedPort;
using Testing::RawClient;
using Testing::RedisText;
using Testing::WriteFile;
using namespace std::chrono_literals;

std::string Url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string Section(const std::string& endpoints) {
  return R"({ "HttpServer": { "Endpoints": { )" + endpoints + " } } }";
}

// The status of GET /none on a new connection; 0 when the connection is refused.
int Status(unsigned short port) {
  try {
    RawClient client(port);
    client.Send("GET /none HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto response = client.ReadResponse(false, 3s);
    return response ? response->status : -1;
  } catch (const std::runtime_error&) {
    return 0;
  }
}

class HttpSectionReloadTest : public Testing::ServerFolderTest {
 protected:
  HttpSectionReloadTest() : ServerFolderTest("vantor-httpreload-") {}

  void Replace(const std::string& text) {
    WriteFile(Work() / "appsettings.json.new", text);
    fs::rename(Work() / "appsettings.json.new", Work() / "appsettings.json");
  }
};

TEST_F(HttpSectionReloadTest, EndPointsOfTheSectionFollowTheSettingsFile) {
  const unsigned short api = FreePort();
  const ReservedPort first;
  WriteFile(Work() / "config.json", R"({ "ConnectionStrings": { "redis": ")" + RedisText() +
                                        R"(" }, "APIListenPort": )" + std::to_string(api) + " }");
  WriteFile(Work() / "appsettings.json", Section(R"("First": { "Url": ")" + Url(first) + R"(" })"));
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Content root path: ", 20s)) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("Now listening on: " + Url(first)), std::string::npos) << child.Out();
  EXPECT_EQ(Status(first), 404);

  const ReservedPort second;
  Replace(Section(R"("Second": { "Url": ")" + Url(second) + R"(" })"));
  ASSERT_TRUE(child.WaitForOutput("no longer on " + Url(first), 10s)) << child.Out();
  EXPECT_EQ(Status(second), 404);
  EXPECT_EQ(Status(first), 0);
  EXPECT_EQ(Status(api), 404);

  // The program's own end point cannot be taken by the section: logged, nothing changes.
  Replace(Section(R"("Second": { "Url": ")" + Url(second) + R"(" }, "Api": { "Url": "http://0.0.0.0:)" +
                  std::to_string(api) + R"(" })"));
  ASSERT_TRUE(child.WaitForOutput("section could not be applied", 10s)) << child.Out();
  EXPECT_NE(child.Out().find("fail: VantorServer.Http.HttpServerConfiguration"), std::string::npos) << child.Out();
  EXPECT_EQ(Status(second), 404);
  EXPECT_EQ(Status(api), 404);

  child.Signal(SIGINT);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0) << child.Out() << child.Err();
}

}  // namespace
}  // namespace VantorServer
