// Static files over a real connection: known and unknown types, GET and HEAD only, no
// listing, and every attempt to leave the web root refused with 404.
#include <gtest/gtest.h>

#include <filesystem>

#include "http/StaticFileProvider.h"
#include "http/HttpTestSupport.h"
#include "support/Files.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
using Testing::RawClient;
using Testing::TestServer;

struct FileCase {
  std::string method;
  std::string target;
  int status;
  std::string contentType;  // expected when 200
  std::string body;
};

class StaticFileProviderTest : public ::testing::TestWithParam<FileCase> {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("vantor-files-" + std::to_string(getpid()));
    const fs::path root = base_ / "wwwroot";
    fs::create_directories(root / "sub");
    fs::create_directories(base_ / "wwwroot2");
    Testing::WriteFile(base_ / "secret.txt", "secret");
    Testing::WriteFile(base_ / "wwwroot2" / "x.txt", "sibling");
    Testing::WriteFile(root / "a.txt", "A");
    Testing::WriteFile(root / "data.unknownext", "{\"a\":1}");
    Testing::WriteFile(root / "noextension", "plain");
    Testing::WriteFile(root / "sub" / "b.css", "b{}");
    Testing::WriteFile(root / "index.html", "<p>");
    Testing::WriteFile(root / "PICTURE.PNG", "png");
    fs::create_symlink(base_ / "secret.txt", root / "out");
    fs::create_directory_symlink(base_, root / "outdir");
    fs::create_symlink(root / "a.txt", root / "in");

    server_ = new TestServer();
    server_->Router().UseStaticFiles(std::make_shared<StaticFileProvider>(root));
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(base_);
  }

  static inline fs::path base_;
  static inline TestServer* server_ = nullptr;
};

TEST_P(StaticFileProviderTest, ServesOnlyFilesInsideTheRoot) {
  const FileCase& c = GetParam();
  RawClient client(server_->Port());
  client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto response = client.ReadResponse(c.method == "HEAD");
  ASSERT_TRUE(response) << c.target;
  EXPECT_EQ(response->status, c.status) << c.target;
  EXPECT_EQ(response->body, c.method == "HEAD" ? "" : c.body) << c.target;
  if (c.status == 200) {
    EXPECT_EQ(response->headers["Content-Type"], c.contentType) << c.target;
    EXPECT_EQ(response->headers["Content-Length"], std::to_string(c.body.size())) << c.target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StaticFileProviderTest,
    ::testing::Values(
        FileCase{"GET", "/a.txt", 200, "text/plain", "A"},
        FileCase{"HEAD", "/a.txt", 200, "text/plain", "A"},
        FileCase{"GET", "/data.unknownext", 200, "application/json", "{\"a\":1}"},
        FileCase{"GET", "/noextension", 200, "application/json", "plain"},
        FileCase{"GET", "/sub/b.css", 200, "text/css", "b{}"},
        FileCase{"GET", "/PICTURE.PNG", 200, "image/png", "png"},
        FileCase{"GET", "/%61.txt", 200, "text/plain", "A"},
        FileCase{"GET", "/a.txt?v=2", 200, "text/plain", "A"},
        FileCase{"GET", "/in", 200, "application/json", "A"},
        FileCase{"POST", "/a.txt", 404, "", ""},
        FileCase{"PUT", "/a.txt", 404, "", ""},
        FileCase{"DELETE", "/a.txt", 404, "", ""},
        FileCase{"GET", "/", 404, "", ""},
        FileCase{"GET", "/sub", 404, "", ""},
        FileCase{"GET", "/sub/", 404, "", ""},
        FileCase{"GET", "/missing.txt", 404, "", ""},
        FileCase{"GET", "/../secret.txt", 404, "", ""},
        FileCase{"GET", "/sub/../a.txt", 404, "", ""},
        FileCase{"GET", "/./a.txt", 404, "", ""},
        FileCase{"GET", "//a.txt", 404, "", ""},
        FileCase{"GET", "/%2e%2e/secret.txt", 404, "", ""},
        FileCase{"GET", "/%2E%2E/secret.txt", 404, "", ""},
        FileCase{"GET", "/.%2e/secret.txt", 404, "", ""},
        FileCase{"GET", "/%2e/a.txt", 404, "", ""},
        FileCase{"GET", "/sub%2f..%2fa.txt", 404, "", ""},
        FileCase{"GET", "/sub%2F..%2F..%2Fsecret.txt", 404, "", ""},
        FileCase{"GET", "/..%5csecret.txt", 404, "", ""},
        FileCase{"GET", "/sub\\..\\a.txt", 404, "", ""},
        FileCase{"GET", "/..\\secret.txt", 404, "", ""},
        FileCase{"GET", "/a.txt%00.png", 404, "", ""},
        FileCase{"GET", "/%252e%252e/secret.txt", 404, "", ""},
        FileCase{"GET", "/%", 404, "", ""},
        FileCase{"GET", "/%zz", 404, "", ""},
        FileCase{"GET", "/../wwwroot2/x.txt", 404, "", ""},
        FileCase{"GET", "/out", 404, "", ""},
        FileCase{"GET", "/outdir/secret.txt", 404, "", ""},
        FileCase{"GET", "/outdir/wwwroot/a.txt", 200, "text/plain", "A"}));

TEST(StaticFileRootTest, WebRootKeyIsCreatedAndWwwrootUsedOnlyWhenPresent) {
  const fs::path content = fs::temp_directory_path() / ("vantor-webroot-" + std::to_string(getpid()));
  fs::remove_all(content);
  fs::create_directories(content);
  EXPECT_TRUE(StaticFileProvider::ResolveWebRoot(content, std::nullopt).empty());
  fs::create_directories(content / "wwwroot");
  EXPECT_EQ(StaticFileProvider::ResolveWebRoot(content, std::nullopt), content / "wwwroot");
  const fs::path named = StaticFileProvider::ResolveWebRoot(content, "public/site");
  EXPECT_EQ(named, content / "public" / "site");
  EXPECT_TRUE(fs::is_directory(named));
  fs::remove_all(content);
}

}  // namespace
}  // namespace VantorServer::Http
