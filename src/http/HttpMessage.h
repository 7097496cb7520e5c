// The request and the answer that both protocol layers (HTTP/1.1 and HTTP/2) hand to the
// request dispatcher and take back from it, so that handlers never see the protocol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VantorServer::Http {

// Header fields in the order received or to be sent; names compared without regard to ASCII
// letter case. HTTP/2 gives lower-case names; HTTP/1.1 keeps what the peer wrote.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of a name, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of a name, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Contains(std::string_view name) const { return Get(name).has_value(); }
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Reserve(std::size_t count) { fields_.reserve(count); }
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // Drops every field; the list keeps its room for the next ones.
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

enum class HttpProtocol { Http1_0, Http1_1, Http2 };

// The part of a request's body that the protocol layer has not read yet. A request is routed
// on its head alone, so that a refusal (404, 405, 415) never waits for a body nobody wants;
// the route that needs the body reads it through ReadBody. Lives while the request is handled.
class RequestBodySource {
 public:
  // Appends the rest of the body to `body` when all of it is at hand without waiting: true
  // when the body is whole then. Throws RequestBodyException as ReadRest does.
  virtual bool TryReadRest(std::string& body) = 0;
  // Appends the rest of the body to `body`. Throws RequestBodyException when the server
  // refuses the body (too large, too slow, malformed) or it cannot be read (the peer left);
  // every later call throws the same.
  virtual boost::asio::awaitable<void> ReadRest(std::string& body) = 0;

 protected:
  ~RequestBodySource() = default;
};

// An open regular file sent as an answer's body. The protocol layers read it a piece at a time
// while the answer goes out, so that a large file never lies whole in memory however many
// clients fetch it. The descriptor is closed with the last owner, whichever way the answer ends.
class FileBody {
 public:
  // Takes over `descriptor`; `size` is the length that the answer announces.
  FileBody(int descriptor, std::uint64_t size) noexcept : descriptor_(descriptor), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t Size() const { return size_; }
  // Reads up to `length` bytes at `offset` into `into`; reads at different offsets do not
  // disturb each other. Fewer bytes than asked for (within Size) mean that the file has
  // shrunk since it was opened or cannot be read: the announced length can no longer be kept.
  std::size_t ReadAt(std::uint64_t offset, char* into, std::size_t length) const;

 private:
  int descriptor_;
  std::uint64_t size_;
};

// The peer's end of a connection, as a request reports it. Nothing asks for the local end, and
// on a listener of every address finding it is a system call for each connection.
struct ConnectionEndpoints {
  boost::asio::ip::tcp::endpoint remote;

  // `known` if there, else asked of the socket (a system call).
  static ConnectionEndpoints Of(boost::asio::ip::tcp::socket& socket, const std::optional<ConnectionEndpoints>& known);
};

struct HttpRequest {
  std::string method;   // "GET", "POST", ... as sent
  std::string path;     // the target's path, still percent-encoded, without the query
  std::string query;    // what follows "?", without it; empty when there is none
  std::string host;     // the Host header (HTTP/1.1) or :authority (HTTP/2)
  HttpHeaders headers;  // without HTTP/2 pseudo-headers
  std::string body;     // the body read so far, chunked coding removed: all of it once ReadBody has run
  RequestBodySource* bodySource = nullptr;  // what is still to be read; none when `body` is whole
  HttpProtocol protocol = HttpProtocol::Http1_1;
  bool secure = false;  // came over TLS
  boost::asio::ip::tcp::endpoint remote;
  std::uint64_t connectionId = 0;  // unique for the life of the process
  std::uint64_t requestId = 0;     // unique for the life of the process
};

struct HttpResponse {
  int status = 200;
  // Content-Length is added by the protocol layer from body; a HEAD request gets the same
  // headers with no body. No Server header is ever added.
  HttpHeaders headers;
  std::string body;
  // A text that many answers share (a cached answer): when set, it is sent instead of `body`,
  // straight from where it is kept, so that a large fixed answer is not copied per request.
  std::shared_ptr<const std::string> sharedBody;
  // A file sent as the body instead of both.
  std::shared_ptr<const FileBody> file;

  // The bytes sent as the body, when they are held in memory (not for a file).
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
  std::uint64_t BodySize() const { return file ? file->Size() : Body().size(); }
};

// Reads the rest of the request's body into `request.body` (nothing to do when it is whole).
// Throws RequestBodyException as RequestBodySource::ReadRest does. On the request's executor.
boost::asio::awaitable<void> ReadBody(HttpRequest& request);
// The same without waiting: true when `request.body` is whole now; false when the rest must
// be waited for with ReadBody.
bool TryReadBody(HttpRequest& request);

// What answers a request once its head has arrived: a route's handler, the router that picks
// it, and what the protocol layers call (the router). Its failure is answered through
// AnswerFailures (RequestFailure.h) by whoever calls it.
using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

}  // namespace VantorServer::Http
