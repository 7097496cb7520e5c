// Static files over a real connection: known and unknown types, GET and HEAD only, no
// listing, and every attempt to leave the web root refused with 404. Then what else a web root
// may hold (pipes, sockets, folders, devices), and large files sent to several slow clients at
// once, over HTTP/1.1 and HTTP/2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/Http2TestClient.h"
#include "http/HttpTestSupport.h"
#include "http/StaticFileProvider.h"
#include "support/Files.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
using Testing::RawClient;
using Testing::TestServer;

// Checks static file serving by running a real server over a folder built for the purpose and
// comparing its answers with tables or computed bodies. The fixtures with a server make the folder
// first and the server second, and take them down in reverse. Fetch reads a whole answer over
// either protocol, while the Download classes stop reading midway, so that an answer stays under
// way; BodyCheck compares what arrives with what LargeFile computes for that offset. Server and
// clients share one process, so the tests can measure its memory and open descriptors.
struct FileCase {
  std::string method;
  std::string target;
  int status;
  std::string contentType;  // expected when 200
  std::string body;
};

// The folder and the server are made once for the whole table of cases and live in static members.
// The cases only read, so none can disturb the next.
class StaticFileProviderTest : public ::testing::TestWithParam<FileCase> {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("vantor-files-" + std::to_string(getpid()));
    const fs::path root = base_ / "wwwroot";
    fs::create_directories(root / "sub");
    // A sibling whose name begins with the root's own name: a check that compared paths as plain
    // text prefixes would take wwwroot2 for a place inside wwwroot.
    fs::create_directories(base_ / "wwwroot2");
    Testing::WriteFile(base_ / "secret.txt", "secret");
    Testing::WriteFile(base_ / "wwwroot2" / "x.txt", "sibling");
    Testing::WriteFile(root / "a.txt", "A");
    Testing::WriteFile(root / "data.unknownext", "{\"a\":1}");
    Testing::WriteFile(root / "noextension", "plain");
    Testing::WriteFile(root / "sub" / "b.css", "b{}");
    Testing::WriteFile(root / "index.html", "<p>");
    Testing::WriteFile(root / "PICTURE.PNG", "png");
    // Three links, three outcomes: "out" resolves to a file outside the root, "outdir" to the
    // folder above it, from which a path may also lead back in, and "in" to a file inside. The
    // first must be refused, the last served, and "outdir" depends on where the full path ends.
    fs::create_symlink(base_ / "secret.txt", root / "out");
    fs::create_directory_symlink(base_, root / "outdir");
    fs::create_symlink(root / "a.txt", root / "in");

    server_ = new TestServer();
    server_->Router().UseStaticFiles(std::make_shared<StaticFileProvider>(root));
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server goes before its files, so no request can still be reading from the folder when it
    // is removed.
    delete server_;
    fs::remove_all(base_);
  }

  static inline fs::path base_;
  static inline TestServer* server_ = nullptr;
};

TEST_P(StaticFileProviderTest, ServesOnlyFilesInsideTheRoot) {
  const FileCase& c = GetParam();
  RawClient client(server_->Port());
  // The target goes out exactly as the table spells it. A client library might tidy
  // "/sub/../a.txt" into "/a.txt" before sending, and the server's own check would never be
  // reached.
  client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  // The reader must be told of HEAD: the answer still carries the file's Content-Length, and a
  // parser expecting that many bytes would wait for a body that does not come.
  const auto response = client.ReadResponse(c.method == "HEAD");
  ASSERT_TRUE(response) << c.target;
  EXPECT_EQ(response->status, c.status) << c.target;
  EXPECT_EQ(response->body, c.method == "HEAD" ? "" : c.body) << c.target;
  if (c.status == 200) {
    EXPECT_EQ(response->headers["Content-Type"], c.contentType) << c.target;
    EXPECT_EQ(response->headers["Content-Length"], std::to_string(c.body.size())) << c.target;
  }
}

// Some rows need a reason. "/%61.txt" decodes to a.txt and is served, while
// "/%252e%252e/secret.txt" decoded once is a folder named "%2e%2e", which does not exist. "/in"
// links to a.txt but is application/json, as the type follows the requested name, which has no
// extension. "/sub/../a.txt" is refused though it would stay inside the root.
// "/outdir/wwwroot/a.txt" leaves through a link and comes back, so the file it resolves to is
// inside and is served.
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
        FileCase{"GET", "/a.txt/", 404, "", ""},
        FileCase{"HEAD", "/a.txt/", 404, "", ""},
        FileCase{"GET", "/sub/b.css/", 404, "", ""},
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

// Covers both ways to choose a root. With no name given, the result is content/wwwroot if that
// folder exists and an empty path if not; a given name is taken relative to the content folder,
// and the folder is created.
TEST(StaticFileRootTest, WebRootKeyIsCreatedAndWwwrootUsedOnlyWhenPresent) {
  const fs::path content = fs::temp_directory_path() / ("vantor-webroot-" + std::to_string(getpid()));
  // A process id can be used again, so a folder left by an earlier run may have this name. An old
  // wwwroot in it would break the first expectation.
  fs::remove_all(content);
  fs::create_directories(content);
  EXPECT_TRUE(StaticFileProvider::ResolveWebRoot(content, std::nullopt).empty());
  fs::create_directories(content / "wwwroot");
  EXPECT_EQ(StaticFileProvider::ResolveWebRoot(content, std::nullopt), content / "wwwroot");
  // Neither "public" nor "public/site" exists yet, so this also shows that missing parent folders
  // are made.
  const fs::path named = StaticFileProvider::ResolveWebRoot(content, "public/site");
  EXPECT_EQ(named, content / "public" / "site");
  EXPECT_TRUE(fs::is_directory(named));
  fs::remove_all(content);
}


// ---------------------------------------------------------------------------------------------
// What else a web root may hold, and large files

using Testing::Http2TestClient;
using namespace std::chrono_literals;

enum class Protocol { Http1, Http2 };

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in failure
// messages; it has to stay in the same namespace as the enum.
void PrintTo(Protocol protocol, std::ostream* out) { *out << (protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2"); }

// GoogleTest allows only letters, digits and underscores in a parameter's test name, so the
// "HTTP/1.1" that PrintTo writes would be rejected here.
std::string ProtocolName(Protocol protocol) { return protocol == Protocol::Http1 ? "Http1" : "Http2"; }

constexpr std::uint64_t kMiB = 1024 * 1024;

// A body whose every byte depends on its place, larger than one piece or frame of an answer.
std::string PatternBody(std::size_t size) {
  std::string body(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0; byte 256 is
  // (7936 + 1) % 256 = 1, where i * 31 alone would give 0 again. A piece sent from an offset wrong
  // by 256 therefore shows.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return body;
}

// The length stays as text, so that a missing header (empty) can be told from a length of "0".
struct Fetched {
  int status = 0;  // 0: no answer in time
  std::string contentType;
  std::string contentLength;
  std::string body;
};

// One request on a connection of its own.
Fetched Fetch(Protocol protocol, unsigned short port, const std::string& method, const std::string& target) {
  Fetched fetched;
  if (protocol == Protocol::Http1) {
    RawClient client(port);
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto response = client.ReadResponse(method == "HEAD");
    if (!response) return fetched;
    fetched.status = response->status;
    fetched.contentType = std::string(response->headers["Content-Type"]);
    fetched.contentLength = std::string(response->headers["Content-Length"]);
    fetched.body = response->body;
    return fetched;
  }
  Http2TestClient client(port);
  const std::int32_t id = client.Submit(method, target);
  // After a timeout the result keeps status 0, as in the HTTP/1.1 branch, so callers see a failed
  // status check and not a hang.
  if (!client.Wait(id, 5s)) return fetched;
  const Http2TestClient::Response& response = client.Get(id);
  fetched.status = response.status;
  // HTTP/2 carries field names in lower case, hence the different spelling from the HTTP/1.1
  // branch.
  fetched.contentType = response.Header("content-type");
  fetched.contentLength = response.Header("content-length");
  fetched.body = response.body;
  return fetched;
}

// How many descriptors of this process (the server runs in it) have `path` open.
std::size_t OpenCount(const fs::path& path) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    // The comparison is with the link's text, which the kernel gives as an absolute, resolved
    // path. `path` must have the same form: reached through a symlink it would count 0. The server
    // may close a descriptor during the walk; reading that link then fails through linkError and
    // the entry is passed over.
    if (fs::read_symlink(entry.path(), linkError) == path) ++count;
  }
  return count;
}

// The second field of statm is the resident size in pages, hence the product with the page size.
// It covers the whole process, the test's clients as well as the server.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A large file made in no time: sparse, zeros but for a numbered marker at the start of every
// MiB and one at its very end, so that a byte sent from the wrong place shows.
class LargeFile {
 public:
  static constexpr std::size_t kMarkerSize = 16;

  static void Make(const fs::path& path, std::uint64_t size) {
    Testing::WriteFile(path, "");
    // Growing the empty file leaves a hole that reads as zeros, so only the blocks that receive
    // markers take up disk space.
    fs::resize_file(path, size);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A marker is written only where it fits whole: for 64 MiB, k runs from 0 to 63, since block
    // 64 would start at the very end. Expected applies the same condition, and the two must change
    // together.
    for (std::uint64_t k = 0; k * kMiB + kMarkerSize <= size; ++k) {
      const std::string marker = Marker(k);
      ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(k * kMiB)), 16);
    }
    // `size` must be at least 16, or the unsigned subtraction wraps. The end marker is written
    // last, so it wins where it overlaps a block marker; Expected lays it down last for the same
    // reason.
    ASSERT_EQ(::pwrite(fd, kEndMarker, kMarkerSize, static_cast<off_t>(size - kMarkerSize)), 16);
    ::close(fd);
  }

  // The file's bytes from `offset` on, `length` of them.
  static void Expected(std::uint64_t size, std::uint64_t offset, std::size_t length, std::string& out) {
    out.assign(length, '\0');
    // Copies the part of a marker that falls within the wanted range, which may begin or end
    // inside it. With offset 1048580 and length 100, the marker at 1048576 gives begin 1048580 and
    // end 1048592: its bytes 4 to 15 land at the start of `out`.
    const auto overlay = [&](std::uint64_t at, std::string_view marker) {
      const std::uint64_t begin = std::max(at, offset);
      const std::uint64_t end = std::min(at + marker.size(), offset + length);
      if (begin < end) std::memcpy(out.data() + (begin - offset), marker.data() + (begin - at), end - begin);
    };
    // For length 0 at offset 0, offset + length - 1 below would wrap to the largest value and the
    // loop would run over a vast range of blocks.
    if (length == 0) return;
    for (std::uint64_t k = offset / kMiB; k <= (offset + length - 1) / kMiB; ++k) {
      if (k * kMiB + kMarkerSize <= size) overlay(k * kMiB, Marker(k));
    }
    overlay(size - kMarkerSize, std::string_view(kEndMarker, kMarkerSize));
  }

 private:
  static constexpr char kEndMarker[] = "end of the file\n";

  // Pads the number to nine digits, so that the text is kMarkerSize bytes: 6 for "block ", 9
  // digits and a newline. Marker(5) is "block 000000005\n". A number of ten digits would break
  // that length.
  static std::string Marker(std::uint64_t k) {
    std::string digits = std::to_string(k);
    return "block " + std::string(9 - std::min<std::size_t>(digits.size(), 9), '0') + digits + "\n";
  }
};

// Compares a large file's body piece by piece as it arrives, keeping none of it.
class BodyCheck {
 public:
  explicit BodyCheck(std::uint64_t fileSize) : fileSize_(fileSize) {}

  // The count of bytes so far is the file offset of the next piece, so pieces have to come in
  // order and without gaps. Bytes past the file's size count as damage, and damage is never
  // forgotten.
  void Feed(std::string_view data) {
    if (received_ + data.size() > fileSize_) {
      intact_ = false;
    } else {
      LargeFile::Expected(fileSize_, received_, data.size(), expected_);
      if (std::memcmp(expected_.data(), data.data(), data.size()) != 0) intact_ = false;
    }
    received_ += data.size();
  }
  std::uint64_t Received() const { return received_; }
  // Speaks only for the bytes that came: a body cut short is still intact. A test that wants the
  // whole file must check Received as well.
  bool Intact() const { return intact_; }

 private:
  std::uint64_t fileSize_;
  std::uint64_t received_ = 0;
  bool intact_ = true;
  // A member rather than a local, so that its storage is used again from piece to piece.
  std::string expected_;
};

// A GET of a large file whose body is read only when asked for: in between, the client reads
// nothing, as a slow one would.
class Download {
 public:
  explicit Download(std::uint64_t fileSize) : body_(fileSize) {}
  virtual ~Download() = default;

  // Reads until `bytes` of the body have come, the answer has ended, or 20 s have passed.
  virtual void ReadUntil(std::uint64_t bytes) = 0;
  virtual int Status() const = 0;
  virtual std::uint64_t ContentLength() const = 0;
  // The answer is complete, or its connection or stream has closed.
  virtual bool Ended() const = 0;
  // HTTP/2: the client resets the stream and keeps the connection. HTTP/1.1: it closes.
  virtual void Cancel() = 0;
  virtual void Disconnect() = 0;

  const BodyCheck& Body() const { return body_; }

 protected:
  BodyCheck body_;
};

// Reads the socket through Fd and splits head from body itself, because RawClient's own reader
// would keep the whole body in memory. RawClient's read methods must not be mixed in: bytes they
// took would never reach the body check.
class Http1Download final : public Download {
 public:
  Http1Download(unsigned short port, const std::string& target, std::uint64_t fileSize)
      : Download(fileSize), client_(std::make_unique<RawClient>(port)) {
    client_->Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }

  void ReadUntil(std::uint64_t bytes) override {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string buffer(64 * 1024, '\0');
    // The limit is checked between reads, so up to a buffer's worth, 64 KiB, may come beyond
    // `bytes`. The short poll lets the loop notice its deadline when the server sends nothing.
    while (client_ && !Ended() && body_.Received() < bytes && std::chrono::steady_clock::now() < end) {
      pollfd poll{client_->Fd(), POLLIN, 0};
      if (::poll(&poll, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client_->Fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      Take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  int Status() const override { return status_; }
  std::uint64_t ContentLength() const override { return contentLength_; }
  // Until the head has been read the length is still 0, and without the status check an answer
  // that had not begun would count as finished.
  bool Ended() const override { return closed_ || (status_ != 0 && body_.Received() >= contentLength_); }
  // HTTP/1.1 has no means to give up one answer and keep the connection.
  void Cancel() override { Disconnect(); }
  void Disconnect() override { client_.reset(); }

 private:
  // A status of 0 means that the head is still incomplete. A read may end anywhere in it, so the
  // pieces are gathered until the blank line is there; what follows that line in the same read is
  // already body.
  void Take(std::string_view data) {
    if (status_ == 0) {
      head_ += data;
      const std::size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // In "HTTP/1.1 200 OK" the code is the three characters from position 9.
      status_ = std::stoi(head_.substr(9, 3));
      const std::size_t length = head_.find("\r\nContent-Length: ");
      // The position check keeps a match in the body from being taken for the header. The searched
      // text, line break included, is 18 characters long, and the number's parsing stops at the
      // next line break.
      if (length != std::string::npos && length < end) contentLength_ = std::stoull(head_.substr(length + 18));
      const std::string rest = head_.substr(end + 4);
      head_.clear();
      data = rest;
      if (!data.empty()) body_.Feed(data);
      return;
    }
    body_.Feed(data);
  }

  std::unique_ptr<RawClient> client_;
  std::string head_;
  int status_ = 0;
  std::uint64_t contentLength_ = 0;
  bool closed_ = false;
};

class Http2Download final : public Download {
 public:
  // The stream's window is set to 1 MiB, which bounds what the server may send on the stream
  // before the client gives it more room.
  Http2Download(unsigned short port, const std::string& target, std::uint64_t fileSize)
      : Download(fileSize),
        client_(std::make_unique<Http2TestClient>(
            port, nullptr, std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}})) {
    // The sink is in place before the request goes out, so no piece of the body is missed. It
    // captures this object, which must stay where it is, and it ignores the stream number: a
    // second answer with a body on this connection would be mixed into the check.
    client_->SetBodySink([this](std::int32_t, std::string_view data) { body_.Feed(data); });
    id_ = client_->Submit("GET", target);
  }

  void ReadUntil(std::uint64_t bytes) override {
    if (client_) client_->RunUntil([&] { return Ended() || body_.Received() >= bytes; }, 20s);
  }
  int Status() const override { return client_ ? client_->Get(id_).status : 0; }
  // Without a client or the header this gives 0, because stoull throws on an empty string.
  std::uint64_t ContentLength() const override {
    const std::string length = client_ ? client_->Get(id_).Header("content-length") : "";
    return length.empty() ? 0 : std::stoull(length);
  }
  bool Ended() const override { return !client_ || client_->Closed() || client_->Get(id_).closed; }
  void Cancel() override {
    client_->Reset(id_);
    client_->RunUntil([&] { return client_->Get(id_).closed; }, 5s);
  }
  void Disconnect() override { client_.reset(); }
  std::uint32_t StreamError() const { return client_ ? client_->Get(id_).errorCode : 0; }
  Http2TestClient& Client() { return *client_; }

 private:
  std::unique_ptr<Http2TestClient> client_;
  std::int32_t id_ = 0;
};

std::unique_ptr<Download> StartDownload(Protocol protocol, unsigned short port, const std::string& target,
                                        std::uint64_t fileSize) {
  if (protocol == Protocol::Http1) return std::make_unique<Http1Download>(port, target, fileSize);
  return std::make_unique<Http2Download>(port, target, fileSize);
}

// A web root that holds, beside files, what a file name may stand for on this system.
class WebRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("vantor-entries-" + std::to_string(getpid()));
    root_ = base_ / "wwwroot";
    fs::create_directories(root_ / "folder");
    Testing::WriteFile(root_ / "a.txt", "A");
    Testing::WriteFile(root_ / "folder" / "inner.txt", "inner");
    Testing::WriteFile(root_ / "pattern.bin", PatternBody(kPatternSize));
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root_ / "pipe", root_ / "pipelink");
    fs::create_symlink("/dev/zero", root_ / "zero");
    // A device node needs the privilege to make one; without it that case is skipped.
    ::mknod((root_ / "device").c_str(), S_IFCHR | 0600, makedev(1, 5));
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root_ / "socket").string();
    // A socket's path must fit the small fixed array in sockaddr_un together with its terminating
    // zero, so a very long temporary folder fails here instead of writing past the array.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket_, 1), 0);

    server_ = new TestServer();
    server_->Router().UseStaticFiles(std::make_shared<StaticFileProvider>(root_));
    server_->Start();
  }

  static void TearDownTestSuite() {
    // A worker stuck opening the pipe would keep the server from stopping, and the test from
    // ending: writers come along until it has stopped, so that a fault fails the test instead.
    std::atomic<bool> stopped = false;
    std::thread writers([&] {
      while (!stopped) {
        // Opened without blocking, a pipe that nobody is reading gives an error at once, so this
        // thread cannot get stuck itself. When a reader is waiting, the open succeeds and lets it
        // go on.
        const int fd = ::open((root_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(10ms);
      }
    });
    delete server_;
    server_ = nullptr;
    // Only now may the writers end: a worker could still be waiting on the pipe until the server
    // is gone. They are joined before the folder is removed, since they use its path.
    stopped = true;
    writers.join();
    ::close(socket_);
    fs::remove_all(base_);
  }

  // The case table repeats this number as a literal; the two must stay equal, or the expected body
  // no longer matches the file.
  static constexpr std::size_t kPatternSize = 200'000;
  static inline fs::path base_;
  static inline fs::path root_;
  static inline int socket_ = -1;
  static inline TestServer* server_ = nullptr;
};

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores. PrintTo leaves out the body, which can be 200,000 bytes.
struct EntryCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string body;  // when 200

  friend void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.method << " " << c.target; }
};

// The folder and server come from WebRootTest, which has no parameter, so the parameter is added
// through the interface class. Each suite derived from that fixture builds and removes the folder
// anew.
class WebRootEntryTest : public WebRootTest,
                         public ::testing::WithParamInterface<std::tuple<Protocol, EntryCase>> {};

TEST_P(WebRootEntryTest, OnlyRegularFilesAreServedAndNothingWaits) {
  const auto& [protocol, c] = GetParam();
  if (c.target == "/device" && !fs::is_character_file(root_ / "device")) GTEST_SKIP() << "no device node";
  const Fetched fetched = Fetch(protocol, server_->Port(), c.method, c.target);
  EXPECT_EQ(fetched.status, c.status) << c.target;
  if (c.status == 200) {
    EXPECT_EQ(fetched.contentLength, std::to_string(c.body.size()));
    EXPECT_EQ(fetched.body, c.method == "HEAD" ? "" : c.body);
  } else {
    EXPECT_EQ(fetched.body, "");
  }
  // Whatever was asked for, the server goes on answering.
  EXPECT_EQ(Fetch(protocol, server_->Port(), "GET", "/a.txt").body, "A");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, WebRootEntryTest,
    ::testing::Combine(
        ::testing::Values(Protocol::Http1, Protocol::Http2),
        ::testing::Values(EntryCase{"File", "GET", "/a.txt", 200, "A"},
                          EntryCase{"Pieces", "GET", "/pattern.bin", 200, PatternBody(200'000)},
                          EntryCase{"PiecesHead", "HEAD", "/pattern.bin", 200, PatternBody(200'000)},
                          EntryCase{"Pipe", "GET", "/pipe", 404, ""},
                          EntryCase{"PipeHead", "HEAD", "/pipe", 404, ""},
                          EntryCase{"LinkToPipe", "GET", "/pipelink", 404, ""},
                          EntryCase{"Socket", "GET", "/socket", 404, ""},
                          EntryCase{"Folder", "GET", "/folder", 404, ""},
                          EntryCase{"FolderSlash", "GET", "/folder/", 404, ""},
                          EntryCase{"FileSlash", "GET", "/a.txt/", 404, ""},
                          EntryCase{"InnerFileSlash", "GET", "/folder/inner.txt/", 404, ""},
                          EntryCase{"LinkToDevice", "GET", "/zero", 404, ""},
                          EntryCase{"Device", "GET", "/device", 404, ""})),
    [](const auto& instance) {
      return ProtocolName(std::get<0>(instance.param)) + "_" + std::get<1>(instance.param).name;
    });

class PipeRequestsTest : public WebRootTest, public ::testing::WithParamInterface<Protocol> {};

// More requests for the pipe than the server has workers, all at once: each is answered, and
// so is the next request for a file.
TEST_P(PipeRequestsTest, ManyAtOnceHoldNoWorker) {
  // TestServer runs a pool of two workers. If opening the pipe blocked, two of the twelve requests
  // would hold both, and the rest would get no answer.
  constexpr int kRequests = 12;
  const unsigned short port = server_->Port();
  if (GetParam() == Protocol::Http1) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      clients.back()->Send("GET /pipe HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    // Reading starts only after every request has been sent; answering them one by one would never
    // have more than one waiting.
    for (auto& client : clients) {
      const auto response = client->ReadResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 404);
    }
  } else {
    Http2TestClient client(port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kRequests; ++i) ids.push_back(client.Submit("GET", "/pipe"));
    ASSERT_TRUE(client.WaitAll(5s));
    for (const std::int32_t id : ids) EXPECT_EQ(client.Get(id).status, 404);
    EXPECT_EQ(client.Fetch("GET", "/a.txt").body, "A");
  }
  // A fresh connection shows that the server still accepts and serves, and not merely that the
  // connections already open survive.
  EXPECT_EQ(Fetch(GetParam(), port, "GET", "/a.txt").body, "A");
}

INSTANTIATE_TEST_SUITE_P(Protocols, PipeRequestsTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& instance) { return ProtocolName(instance.param); });

// A large file sent to several clients at once that read slowly.
class LargeFileTest : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("vantor-large-" + std::to_string(getpid()));
    fs::create_directories(base_);
    LargeFile::Make(base_ / "large.bin", kSize);
    server_ = new TestServer();
    server_->Router().UseStaticFiles(std::make_shared<StaticFileProvider>(base_));
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(base_);
  }

  // Large against the memory limit of the test: one whole copy, 64 MiB, would already exceed the
  // 24 MiB allowed for four clients together.
  static constexpr std::uint64_t kSize = 64 * kMiB;
  static inline fs::path base_;
  static inline TestServer* server_ = nullptr;
};

TEST_P(LargeFileTest, SlowClientsGetTheWholeFileWhileTheServerHoldsLittleOfIt) {
  constexpr int kClients = 4;
  // Far less than the file: what one connection's buffers and a piece of the file take, with
  // room for the sanitizers' own bookkeeping.
  constexpr std::uint64_t kMemoryPerClient = 6 * kMiB;
  // One small answer first, so that what every answer needs once is there before measuring.
  ASSERT_EQ(Fetch(GetParam(), server_->Port(), "HEAD", "/large.bin").status, 200);
  const std::uint64_t before = ResidentBytes();

  std::vector<std::unique_ptr<Download>> downloads;
  for (int i = 0; i < kClients; ++i) downloads.push_back(StartDownload(GetParam(), server_->Port(), "/large.bin", kSize));
  // Each takes a first part and then reads nothing while the others take theirs: the server
  // has each answer under way, and the rest of each file still to send.
  for (auto& download : downloads) {
    download->ReadUntil(kMiB);
    ASSERT_GE(download->Body().Received(), kMiB);
  }
  const std::uint64_t after = ResidentBytes();
  // The sizes are unsigned and memory may also shrink. Taking the smaller value gives 0 then: from
  // 50 to 40 it is 40 - 40, where 40 - 50 would wrap to a huge number and fail.
  EXPECT_LT(after - std::min(after, before), kClients * kMemoryPerClient)
      << "resident before " << before << ", with " << kClients << " answers under way " << after;

  // The downloads are finished one after another, so the later ones stay idle longest and must
  // still come out whole. Length, count and content are checked together, since none of them alone
  // proves a complete body.
  for (auto& download : downloads) {
    download->ReadUntil(kSize);
    EXPECT_EQ(download->Status(), 200);
    EXPECT_EQ(download->ContentLength(), kSize);
    EXPECT_EQ(download->Body().Received(), kSize);
    EXPECT_TRUE(download->Body().Intact());
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LargeFileTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& instance) { return ProtocolName(instance.param); });

// However an answer with a file ends before the file has been sent, the file is closed.
enum class Ending { ClientCloses, StreamReset, AnswerTooSlow, ServerStops, FileShrinks };

struct EndingCase {
  std::string name;
  Protocol protocol;
  Ending ending;

  friend void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }
};

// Each case has a server and a file of its own, because the cases stop the server, shrink the file
// or need different limits.
class FileAnswerEndTest : public ::testing::TestWithParam<EndingCase> {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vantor-ends-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::remove_all(base_);
    fs::create_directories(base_);
    file_ = base_ / "large.bin";
    LargeFile::Make(file_, kSize);
    HttpLimits limits;
    limits.shutdownGracePeriod = 200ms;
    // At this rate 33,554,432 bytes are due in about 0.34 s, so a client that stops after the
    // first MiB soon falls behind.
    if (GetParam().ending == Ending::AnswerTooSlow) {
      // The whole file in well under a second, after a short grace period.
      limits.minDataRate = 100e6;
      limits.minDataRateGracePeriod = 100ms;
    }
    server_ = std::make_unique<TestServer>(limits);
    server_->Router().UseStaticFiles(std::make_shared<StaticFileProvider>(base_));
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }

  // Larger than what the loopback connection's buffers hold, so that the answer is under way
  // when the client stops reading.
  static constexpr std::uint64_t kSize = 32 * kMiB;
  fs::path base_;
  fs::path file_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(FileAnswerEndTest, FileIsClosed) {
  const EndingCase& c = GetParam();
  std::unique_ptr<Download> download = StartDownload(c.protocol, server_->Port(), "/large.bin", kSize);
  download->ReadUntil(kMiB);
  ASSERT_GE(download->Body().Received(), kMiB);
  // Had the answer already ended, the file would be closed anyway and the case would prove
  // nothing.
  ASSERT_FALSE(download->Ended());
  // The server holds the file open while it sends it.
  EXPECT_EQ(OpenCount(file_), 1u);

  switch (c.ending) {
    case Ending::ClientCloses:
      download->Disconnect();
      break;
    case Ending::StreamReset:
      download->Cancel();
      break;
    case Ending::AnswerTooSlow:
      break;  // the client reads no more
    case Ending::ServerStops:
      // TearDown stops the same server again through TestServer's destructor, so Stop has to bear
      // a second call.
      server_->Server().Stop();
      break;
    case Ending::FileShrinks:
      // The head has already promised kSize bytes, which the file can no longer supply. The answer
      // must end early, and what was sent before must still be the file's true bytes, with no
      // filler.
      fs::resize_file(file_, 0);
      download->ReadUntil(kSize);
      EXPECT_TRUE(download->Ended());
      EXPECT_LT(download->Body().Received(), kSize);
      EXPECT_TRUE(download->Body().Intact());
      // HTTP/2 can report the failure on the stream itself, while an HTTP/1.1 client sees only the
      // connection close before the promised length.
      if (c.protocol == Protocol::Http2) {
        EXPECT_EQ(static_cast<Http2Download&>(*download).StreamError(), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
      }
      break;
  }
  // The server closes the file on its own threads some time after the event, so the count is
  // polled and not read once.
  EXPECT_TRUE(Testing::WaitFor([&] { return OpenCount(file_) == 0; }, 5s)) << OpenCount(file_) << " still open";
  if (c.ending == Ending::AnswerTooSlow) {
    // Reading resumes only after the file has been closed, since reading earlier would help the
    // slow answer along. Bytes already in the buffers may still arrive, so the check is that the
    // body is incomplete, not that nothing more comes.
    download->ReadUntil(kSize);
    EXPECT_TRUE(download->Ended());
    EXPECT_LT(download->Body().Received(), kSize);
  }
  if (c.ending == Ending::StreamReset) {
    // The connection itself goes on.
    EXPECT_EQ(static_cast<Http2Download&>(*download).Client().Fetch("HEAD", "/large.bin").status, 200);
  }
}

// StreamReset appears for HTTP/2 only: over HTTP/1.1 it would repeat ClientCloses, and the test
// casts the download to Http2Download for that ending. The names also become part of folder names.
INSTANTIATE_TEST_SUITE_P(
    Endings, FileAnswerEndTest,
    ::testing::Values(EndingCase{"Http1_ClientCloses", Protocol::Http1, Ending::ClientCloses},
                      EndingCase{"Http1_AnswerTooSlow", Protocol::Http1, Ending::AnswerTooSlow},
                      EndingCase{"Http1_ServerStops", Protocol::Http1, Ending::ServerStops},
                      EndingCase{"Http1_FileShrinks", Protocol::Http1, Ending::FileShrinks},
                      EndingCase{"Http2_ClientCloses", Protocol::Http2, Ending::ClientCloses},
                      EndingCase{"Http2_StreamReset", Protocol::Http2, Ending::StreamReset},
                      EndingCase{"Http2_AnswerTooSlow", Protocol::Http2, Ending::AnswerTooSlow},
                      EndingCase{"Http2_ServerStops", Protocol::Http2, Ending::ServerStops},
                      EndingCase{"Http2_FileShrinks", Protocol::Http2, Ending::FileShrinks}),
    [](const auto& instance) { return instance.param.name; });

}  // namespace
}  // namespace VantorServer::Http
