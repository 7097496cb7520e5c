// The HTTP server in the built executable: the API listen lines, the host's "Now listening
// on" lines with the real ports, static files and allowed hosts from the configuration, TLS
// from a PKCS #12 file, and the start-up failures of bad HTTP settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cctype>

#include "http/HttpTestSupport.h"
#include "support/ServerFolderTest.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/ShellCommand.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using Testing::ChildProcess;
using Testing::RawClient;
using Testing::RedisText;
using Testing::WriteFile;
using namespace std::chrono_literals;

using Testing::RunCommand;


// The ports of the "Now listening on: <scheme>://0.0.0.0:<port>" lines, in order.
std::vector<std::pair<std::string, unsigned short>> ListeningOn(const std::string& out) {
  std::vector<std::pair<std::string, unsigned short>> found;
  constexpr std::string_view kLine = "Now listening on: ";
  // Each search resumes one character past the last match, so a line skipped by "continue" is not
  // found again.
  for (std::size_t at = out.find(kLine); at != std::string::npos; at = out.find(kLine, at + 1)) {
    // Expects the wildcard address on the listen lines. The search runs to the end of the text, so
    // when nothing is found here no later line can match either and the loop may end.
    const std::size_t schemeEnd = out.find("://0.0.0.0:", at);
    if (schemeEnd == std::string::npos) break;
    // With the match at 0, the prefix is 18 characters and "://" stands at 22 for "http", so four
    // characters are cut out; the digits then start 11 further on, at 33.
    const std::string scheme = out.substr(at + kLine.size(), schemeEnd - at - kLine.size());
    const std::size_t digits = schemeEnd + std::string_view("://0.0.0.0:").size();
    // Moves to the first character that is not a digit. The cast below matters because
    // std::isdigit is undefined for a negative char, which a byte above 127 could be.
    std::size_t end = digits;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    // Without a digit std::stoi would throw on the empty text, so such a line is left out of the
    // result.
    if (end == digits) continue;
    found.emplace_back(scheme, static_cast<unsigned short>(std::stoi(out.substr(digits, end - digits))));
  }
  return found;
}

// Each test writes its settings into the work folder first and then starts the executable there,
// because the child reads them at start-up.
class HttpStartupTest : public Testing::ServerFolderTest {
 protected:
  HttpStartupTest() : ServerFolderTest("vantor-httpstart-") {}
  // Takes raw JSON members without the outer braces. The Redis entry is written in every case, and
  // the comma only when members follow, so an empty string still gives valid JSON.
  void WriteConfig(const std::string& members) {
    WriteFile(Work() / "config.json",
              "{ \"ConnectionStrings\": { \"redis\": \"" + RedisText() + "\" }" + (members.empty() ? "" : ", ") +
                  members + " }");
  }
  // Leaves key.pem and cert.pem beside the PKCS #12 file. Name and password go unquoted into a
  // shell command, so both must be plain words without spaces or shell characters.
  void MakeCertificate(const std::string& name, const std::string& password) {
    const std::string d = Work().string();
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
               "/cert.pem -subj /CN=localhost -days 2 2>/dev/null");
    // The key was written without a passphrase (-nodes), so this step asks for nothing; the
    // password protects only the exported bundle.
    RunCommand("openssl pkcs12 -export -in " + d + "/cert.pem -inkey " + d + "/key.pem -out " + d + "/" + name +
               " -passout pass:" + password + " 2>&1");
  }

};

TEST_F(HttpStartupTest, AbsentKeysLogNullAndTheServerListensOnASystemPort) {
  // No API key at all is written: the log must then show "(null)" for address and port, and the
  // system chooses the port.
  WriteConfig("");
  fs::create_directories(Work() / "wwwroot");
  WriteFile(Work() / "wwwroot" / "hello.dat", "file bytes");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Content root path: ", 20s)) << child.Out() << child.Err();
  // One snapshot is used for all the positions below, so that they can be compared with each
  // other.
  const std::string out = child.Out();
  const std::size_t apiLine = out.find("API Listening on (null):(null)\n");
  const std::size_t nowListening = out.find("Now listening on: http://0.0.0.0:");
  const std::size_t started = out.find("Application started. Press Ctrl+C to shut down.");
  EXPECT_NE(apiLine, std::string::npos) << out;
  EXPECT_LT(apiLine, nowListening);
  // A missing listen line would be npos, the largest size_t, and this comparison would then fail.
  EXPECT_LT(nowListening, started);
  // Without TLS there is one API line; the second one belongs to the TLS port.
  EXPECT_EQ(out.find("API Listening on", apiLine + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Hosting environment: Production"), std::string::npos);
  // The first wait may return in the middle of this line, so the full path is waited for up to its
  // line break.
  ASSERT_TRUE(child.WaitForOutput("Content root path: " + Work().string() + "\n", 5s)) << child.Out();

  const auto listening = ListeningOn(out);
  ASSERT_EQ(listening.size(), 1u) << out;
  // The line must name the port the system gave, not the 0 that was asked for.
  ASSERT_NE(listening[0].second, 0);
  {
    // Both requests go out in one write on one connection, so the answers must come back complete
    // and in the order of the requests.
    RawClient client(listening[0].second);
    client.Send("GET /hello.dat HTTP/1.1\r\nHost: h\r\n\r\nGET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto file = client.ReadResponse();
    const auto missing = client.ReadResponse();
    ASSERT_TRUE(file && missing);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "file bytes");
    // The type expected for a ".dat" file is JSON, not a general binary type.
    EXPECT_EQ(file->headers["Content-Type"], "application/json");
    EXPECT_EQ(file->headers.count("Server"), 0u);
    EXPECT_EQ(missing->status, 404);
  }
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("Application is shutting down..."), std::string::npos);
}

TEST_F(HttpStartupTest, ConfiguredTextsAreLoggedAsWrittenAndTlsListensToo) {
  MakeCertificate("site.pfx", "pfxsecret");
  // The values are strings on purpose: " 0 " must be logged with its blanks yet still be read as
  // port 0, and "TRUE" must count as true despite its case.
  WriteConfig(R"("APIIPAddress": "10.1.2.3", "APIListenPort": " 0 ", "APIUseTls": "TRUE",
                 "APITlsListenPort": "0", "APITlsPFXCertificateFile": "site.pfx", "APITlsPFXPassword": "pfxsecret",
                 "AllowedHosts": "localhost;127.0.0.1", "webroot": "public")");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Content root path: ", 20s)) << child.Out() << child.Err();
  const std::string out = child.Out();
  const std::size_t first = out.find("API Listening on 10.1.2.3: 0 \n");
  ASSERT_NE(first, std::string::npos) << out;
  // The TLS line has no blanks around the 0, so this text cannot match the first line by mistake.
  EXPECT_NE(out.find("API Listening on 10.1.2.3:0\n", first), std::string::npos) << out;
  // The test does not create this folder itself; it has to exist once the server runs with
  // "webroot" set to it.
  EXPECT_TRUE(fs::is_directory(Work() / "public"));

  const auto listening = ListeningOn(out);
  ASSERT_EQ(listening.size(), 2u) << out;
  EXPECT_EQ(listening[0].first, "http");
  EXPECT_EQ(listening[1].first, "https");
  const std::string https = "https://127.0.0.1:" + std::to_string(listening[1].second) + "/none";
  EXPECT_EQ(RunCommand("curl -sk --http1.1 -o /dev/null -w '%{http_code}' --max-time 5 " + https), "404");
  // The same address with a Host header outside "AllowedHosts" must be refused with 400 before any
  // path is looked up.
  EXPECT_EQ(RunCommand("curl -sk --http1.1 -o /dev/null -w '%{http_code}' --max-time 5 -H 'Host: other.example' " +
                       https),
            "400");
  child.Signal(SIGTERM);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST_F(HttpStartupTest, BadUseTlsEndsTheProcessAfterTheFirstListenLine) {
  WriteConfig(R"("APIUseTls": "yes")");
  ChildProcess child(exe_, {}, Work());
  // No signal is sent: the process has to end by itself, through abort.
  child.Wait();
  EXPECT_EQ(child.TermSignal(), SIGABRT) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("API Listening on (null):(null)"), std::string::npos) << child.Out();
  EXPECT_EQ(child.Out().find("Now listening on"), std::string::npos);
  // This failure bypasses the crash report: the text goes to standard error alone, and no
  // ExceptionLog.txt is written. The cases of the next test do go through the report.
  EXPECT_EQ(child.Out().find("Unhandled Exception occured"), std::string::npos);
  EXPECT_NE(child.Err().find("Unhandled Exception: "), std::string::npos) << child.Err();
  EXPECT_NE(child.Err().find("Failed to convert configuration value at 'APIUseTls' to type 'System.Boolean'."),
            std::string::npos)
      << child.Err();
  EXPECT_FALSE(fs::exists(root_ / "bin" / "ExceptionLog.txt"));
}

TEST_F(HttpStartupTest, BadHttpSettingsEndStartUpThroughTheCrashReport) {
  MakeCertificate("certificate.pfx", "right");
  // Each pair holds the config members and a part of the expected message. 70000 is a valid Int32
  // and fails only as a port, while "80.5" already fails in the conversion. The last case names no
  // certificate file, so it relies on "certificate.pfx" being found by default.
  const std::pair<std::string, std::string> cases[] = {
      {R"("APIListenPort": "80.5")", "Failed to convert configuration value at 'APIListenPort' to type 'System.Int32'."},
      {R"("APIListenPort": 70000)", "Specified argument was out of the range of valid values. (Parameter 'port')"},
      {R"("APIUseTls": true, "APITlsListenPort": "x")",
       "Failed to convert configuration value at 'APITlsListenPort' to type 'System.Int32'."},
      {R"("APIUseTls": true, "APITlsListenPort": 0, "APITlsPFXCertificateFile": "missing.pfx")",
       "missing.pfx' could not be read."},
      {R"("APIUseTls": true, "APITlsListenPort": 0, "APITlsPFXPassword": "wrong")", "mac verify failure"},
  };
  for (const auto& [members, message] : cases) {
    // Removed before every run, so that the file found afterwards was written by this case and not
    // by an earlier one.
    fs::remove(root_ / "bin" / "ExceptionLog.txt");
    WriteConfig(members);
    ChildProcess child(exe_, {}, Work());
    child.Wait();
    EXPECT_EQ(child.TermSignal(), SIGABRT) << members << child.Out() << child.Err();
    EXPECT_NE(child.Out().find("Unhandled Exception occured: "), std::string::npos) << members << child.Out();
    EXPECT_NE(child.Out().find(message), std::string::npos) << members << child.Out();
    EXPECT_EQ(child.Out().find("Application started."), std::string::npos) << members;
    EXPECT_TRUE(fs::exists(root_ / "bin" / "ExceptionLog.txt")) << members;
  }
}

TEST_F(HttpStartupTest, TlsKeysAreNotReadWithoutTls) {
  // Both TLS values would end start-up if they were read, as the cases above show; a normal start
  // with a single listener proves that they are ignored.
  WriteConfig(R"("APIUseTls": false, "APITlsListenPort": "not a number", "APITlsPFXCertificateFile": "missing.pfx")");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Content root path: ", 20s)) << child.Out() << child.Err();
  EXPECT_EQ(ListeningOn(child.Out()).size(), 1u);
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace VantorServer
