#include "http/Http1Connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
// Beast's parser reads an empty boost::optional in a way that GCC's flow analysis cannot
// follow when the sanitizers are on: a false alarm inside the library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

#include "host/TextHelpers.h"
#include "http/ConnectionDeadline.h"
#include "http/HttpPath.h"
#include "http/RequestBodyException.h"
#include "http/RequestFailure.h"

namespace VantorServer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Room for pipelined requests behind a header of the largest allowed size.
constexpr std::size_t kBufferSlack = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a refused connection is drained before it is closed, so that the refusal is not
// lost to a reset caused by unread request bytes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;
// A body that its route did not read is read away after the answer, so that the connection
// can take the next request, when it is at most this large; a larger one closes the connection.
constexpr std::size_t kDrainBytes = 64 * 1024;
// A connection keeps its request's room from one request to the next, up to these sizes:
// beyond them it would hold memory that one odd request needed while it sits idle.
constexpr std::size_t kKeptHeaderFields = 64;
constexpr std::size_t kKeptTextSize = 4 * 1024;
constexpr std::size_t kHeadRoom = 512;
// A file answer is read and written this much at a time: what a connection holds of a file,
// whatever its size.
constexpr std::size_t kFilePieceSize = 64 * 1024;

// Checked for every field of every answer: a table, not a search per character.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// A field a handler set that cannot be sent as it stands (it would split the answer).
bool IsSendable(const HttpHeaders::Field& field) {
  if (field.first.empty()) return false;
  for (const char c : field.first) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return field.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int written = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                      kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                                      utc.tm_hour, utc.tm_min, utc.tm_sec);
    cache.size = written > 0 ? static_cast<std::size_t>(written) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

// What is left of two buffers once `sent` bytes of them have been written.
std::pair<asio::const_buffer, asio::const_buffer> Unsent(asio::const_buffer first, asio::const_buffer second,
                                                         std::size_t sent) {
  if (sent < first.size()) return {first + sent, second};
  return {second + (sent - first.size()), asio::const_buffer()};
}

// The status that an answer is sent with: no interim answers from handlers.
int SentStatus(int status) { return status < 200 || status > 999 ? 500 : status; }
bool BodyAllowed(int status) { return status != 204 && status != 304; }

int StatusForParseError(const boost::system::error_code& error) {
  if (error == bhttp::error::header_limit) return 431;
  if (error == bhttp::error::body_limit) return 413;
  return 400;
}

// Writes an answer's head into memory sized beforehand: plain copies, no checks of room.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Put(char c) { *at_++ = c; }
  void PutNumber(std::uint64_t value) { at_ = std::to_chars(at_, at_ + kMaxDigits, value).ptr; }
  char* At() const { return at_; }

  static constexpr std::size_t kMaxDigits = 20;

 private:
  char* at_;
};

// Clears a request for the next one on the connection, keeping the room of its strings and
// field list unless one request made them large.
void ResetRequest(HttpRequest& request) {
  if (request.headers.Fields().capacity() > kKeptHeaderFields || request.path.capacity() > kKeptTextSize ||
      request.query.capacity() > kKeptTextSize || request.host.capacity() > kKeptTextSize) {
    request = HttpRequest();
    return;
  }
  request.method.clear();
  request.path.clear();
  request.query.clear();
  request.host.clear();
  request.headers.Clear();
  request.body = std::string();
  request.bodySource = nullptr;
}

std::string_view BodyFailureText(int status) {
  switch (status) {
    case 413:
      return "The request body is larger than the server accepts.";
    case 408:
      return "The request body arrived too slowly.";
    default:
      return "The request body is malformed.";
  }
}

// Memory for one request's parsed header fields: handed out in order from a block the
// connection keeps and taken back all at once when the next request starts, so that a field
// costs no allocation of its own. What does not fit comes from the heap as usual.
class HeaderArena {
 public:
  HeaderArena() = default;
  HeaderArena(const HeaderArena&) = delete;
  HeaderArena& operator=(const HeaderArena&) = delete;

  void* Allocate(std::size_t size) {
    constexpr std::size_t kAlignment = alignof(std::max_align_t);
    const std::size_t start = (used_ + kAlignment - 1) & ~(kAlignment - 1);
    if (start <= kSize && size <= kSize - start) {
      used_ = start + size;
      return storage_ + start;
    }
    return ::operator new(size);
  }
  void Deallocate(void* memory) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    const auto begin = reinterpret_cast<std::uintptr_t>(storage_);
    if (address < begin || address >= begin + kSize) ::operator delete(memory);
  }
  // Only when nothing handed out is in use any more.
  void Reset() noexcept { used_ = 0; }

 private:
  // A request of a usual client (a browser sends about a dozen fields) fits.
  static constexpr std::size_t kSize = 2048;
  alignas(std::max_align_t) std::byte storage_[kSize];
  std::size_t used_ = 0;
};

template <class T>
class HeaderAllocator {
 public:
  using value_type = T;

  explicit HeaderAllocator(HeaderArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  HeaderAllocator(const HeaderAllocator<U>& other) noexcept : arena_(other.Arena()) {}

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->Allocate(count * sizeof(T))); }
  void deallocate(T* memory, std::size_t) noexcept { arena_->Deallocate(memory); }
  HeaderArena* Arena() const noexcept { return arena_; }

  friend bool operator==(const HeaderAllocator& a, const HeaderAllocator& b) noexcept { return a.arena_ == b.arena_; }

 private:
  HeaderArena* arena_;
};

using RequestParser = bhttp::parser<true, bhttp::string_body, HeaderAllocator<char>>;

}  // namespace

struct Http1Connection::Impl {
  Impl(std::unique_ptr<HttpStream> s, std::string received, Http1ConnectionOptions o)
      : stream(std::move(s)),
        options(std::move(o)),
        buffer(std::max<std::size_t>(options.limits.maxRequestHeadersTotalSize, 1024) + kBufferSlack),
        deadline(stream->Executor(), [this] { stream->Cancel(); }),
        secure(stream->Secure()) {
    // Asked once: it is a system call.
    remote = ConnectionEndpoints::Of(stream->Socket(), options.endpoints).remote;
    if (!received.empty()) {
      const std::size_t size = std::min(received.size(), buffer.max_size());
      asio::buffer_copy(buffer.prepare(size), asio::buffer(received.data(), size));
      buffer.commit(size);
    }
  }

  enum class Outcome { Request, Closed, Refused };
  struct ReadResult {
    Outcome outcome = Outcome::Closed;
    int status = 0;  // of a refusal
    bool keepAlive = false;
  };

  // Where the request's route reads its body: the connection's own body reading, one request
  // at a time.
  class Body final : public RequestBodySource {
   public:
    explicit Body(Impl& owner) : owner_(owner) {}
    bool TryReadRest(std::string& body) override { return owner_.TryReadBody(body); }
    asio::awaitable<void> ReadRest(std::string& body) override { return owner_.ReadBodyRest(body); }

   private:
    Impl& owner_;
  };
  enum class BodyState {
    None,    // the request has no body, or all of it was read
    Unread,  // its route has not read all of it (yet)
    Failed,  // refused, or the peer left
  };

  // What the connection does once a request's answer is out.
  enum class AfterAnswer {
    Next,       // take the next request
    DrainNext,  // read away the body its route left unread, then take the next request
    Close,
  };

  asio::awaitable<void> Run();
  asio::awaitable<ReadResult> ReadRequest(HttpRequest& request, bool first);
  // A new parser for the next request, with the head's limits only.
  void StartParser();
  // Waits, idle, for the first bytes of the next request into the empty buffer: false when the
  // connection ends first (either side closed it, or the server shuts down).
  asio::awaitable<bool> AwaitRequest(bool first);
  // Parses the head within its size and time limits and takes it into `request`.
  asio::awaitable<ReadResult> ReadHeader(HttpRequest& request, bool first);
  // The request has a body: its route reads it through `body` when it needs it.
  void ExpectBody(HttpRequest& request);
  AfterAnswer ChooseAfterAnswer(bool keepAlive) const;
  bool TryReadBody(std::string& body);
  asio::awaitable<void> ReadBodyRest(std::string& body);
  // Sends the 100 Continue that a client waiting for it needs before it sends the body.
  asio::awaitable<void> ContinueIfExpected();
  // The limits of body reading, set when the body is first read: the head is read without
  // them, so that a declared length beyond the limit refuses only a route that reads it.
  void BeginBody(std::uint64_t limit);
  // The body bytes held, parsed: a result when the body is whole or refused, none when more
  // must be read.
  std::optional<ReadResult> ParseHeldBody();
  asio::awaitable<ReadResult> ReadBody();
  void TakeBody(std::string& body);
  [[noreturn]] void FailBody(int status, std::string_view text);
  // Whether a body its route left unread is small enough to be read away after the answer.
  bool CanDrainBody() const;
  asio::awaitable<bool> DrainBody();
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadMore();
  ReadResult TakeHeader(HttpRequest& request);
  // The size of the header being read, `taken` (> 0) bytes of which the parser has consumed: up to
  // its empty line when that is held, else everything held so far. The first `searched` bytes
  // held are known not to start the empty line; what is searched now is added to them, so
  // that a header arriving a few bytes at a time is not searched again from its start.
  std::size_t HeaderSize(std::size_t taken, std::size_t& searched) const;
  // Makes the status line and header fields in `head` and returns the body to send after it.
  std::string_view ComposeHead(const HttpResponse& response, bool headRequest, bool keepAlive, unsigned version);
  // Every answer goes out here: the head and a body held in memory, or the head and a file.
  // An answer that fits the socket's buffer is written without a suspension.
  asio::awaitable<boost::system::error_code> Write(const HttpResponse& response, bool headRequest, bool keepAlive,
                                                   unsigned version);
  asio::awaitable<boost::system::error_code> WriteRest(std::string_view answerBody, std::size_t sent);
  // The head made by ComposeHead, then the file in pieces.
  asio::awaitable<boost::system::error_code> WriteFile(const FileBody& file);
  // Lets the peer take `size` more bytes of the answer at the minimum rate, after the grace period.
  void ExpireAfterAnswerTime(std::uint64_t size);
  asio::awaitable<void> Refuse(int status);
  asio::awaitable<void> CloseGracefully(bool drain);

  std::unique_ptr<HttpStream> stream;
  Http1ConnectionOptions options;
  beast::flat_buffer buffer;
  ConnectionDeadline deadline;
  HeaderArena headerArena;  // before the parser, which uses it
  std::optional<RequestParser> parser;
  std::string head;  // the answer's status line and fields: the first headSize bytes
  std::size_t headSize = 0;
  bool secure;
  boost::asio::ip::tcp::endpoint remote;
  bool idle = true;
  bool shutdownRequested = false;
  Body body{*this};
  BodyState bodyState = BodyState::None;
  bool bodyStarted = false;  // the body limits are set and the parser may hold part of it
  Clock::time_point bodyStart;
  int bodyFailureStatus = 0;
  std::string bodyFailureText;
  bool peerGone = false;  // the peer left while the body was read: no answer can reach it
  bool expectsContinue = false;
  bool continueSent = false;
};

Http1Connection::Http1Connection(std::unique_ptr<HttpStream> stream, std::string received,
                                 Http1ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(stream), std::move(received), std::move(options))) {}

Http1Connection::~Http1Connection() = default;

asio::awaitable<void> Http1Connection::Run() {
  const std::shared_ptr<Http1Connection> self = shared_from_this();
  co_await impl_->Run();
}

void Http1Connection::Shutdown() {
  asio::post(impl_->stream->Executor(), [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->impl_->shutdownRequested = true;
    if (self->impl_->idle) self->impl_->stream->Close();
  });
}

void Http1Connection::Abort() {
  asio::post(impl_->stream->Executor(), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->impl_->stream->Close();
  });
}

asio::awaitable<void> Http1Connection::Impl::Run() {
  bool first = true;
  // One request object for the connection's life: its strings and field list keep their room
  // from one request to the next.
  HttpRequest request;
  for (;;) {
    ResetRequest(request);
    const ReadResult read = co_await ReadRequest(request, first);
    first = false;
    if (read.outcome == Outcome::Closed) break;
    if (read.outcome == Outcome::Refused) {
      co_await Refuse(read.status);
      co_return;
    }

    const unsigned version = request.protocol == HttpProtocol::Http1_0 ? 10 : 11;
    // The dispatcher answers its own failures and logs them; this is the last line of defence.
    const HttpResponse response = co_await AnswerFailures([&] { return options.dispatcher(request); },
                                                          [](const std::exception_ptr&, HttpResponse&) {});
    if (peerGone) break;
    const AfterAnswer after = ChooseAfterAnswer(read.keepAlive);
    const boost::system::error_code error =
        co_await Write(response, request.method == "HEAD", after != AfterAnswer::Close, version);
    if (error) break;
    if (after == AfterAnswer::Close) {
      // A client that asked for the close sends nothing after its request: once that is read
      // whole, nothing can arrive to make the kernel reset the connection, so it ends with the
      // answer instead of waiting for the client's own close.
      co_await CloseGracefully(read.keepAlive || bodyState != BodyState::None || buffer.size() != 0);
      co_return;
    }
    if (after == AfterAnswer::DrainNext && !co_await DrainBody()) break;
  }
  stream->Close();
}

Http1Connection::Impl::AfterAnswer Http1Connection::Impl::ChooseAfterAnswer(bool keepAlive) const {
  if (!keepAlive || shutdownRequested || bodyState == BodyState::Failed) return AfterAnswer::Close;
  if (bodyState != BodyState::Unread) return AfterAnswer::Next;
  // The next request begins where this body ends: the body is read away after the answer when
  // that is cheap, else the connection ends with the answer.
  return CanDrainBody() ? AfterAnswer::DrainNext : AfterAnswer::Close;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Http1Connection::Impl::ReadMore() {
  const std::size_t room = buffer.max_size() - buffer.size();
  if (room == 0) co_return std::pair{boost::system::error_code(), std::size_t{0}};
  auto [error, read] = co_await stream->ReadSome(buffer.prepare(std::min(room, kReadChunk)));
  buffer.commit(read);
  if (!error && read == 0) error = asio::error::eof;
  co_return std::pair{error, read};
}

asio::awaitable<Http1Connection::Impl::ReadResult> Http1Connection::Impl::ReadRequest(HttpRequest& request,
                                                                                      bool first) {
  StartParser();
  if (buffer.size() == 0 && !co_await AwaitRequest(first)) co_return ReadResult{};
  idle = false;
  const ReadResult header = co_await ReadHeader(request, first);
  if (header.outcome == Outcome::Request && !parser->is_done()) ExpectBody(request);
  co_return header;
}

void Http1Connection::Impl::StartParser() {
  parser.reset();
  headerArena.Reset();
  parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeaderAllocator<char>(headerArena)));
  parser->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options.limits.maxRequestHeadersTotalSize, UINT32_MAX)));
  // The parser stops at the end of the head; BeginBody sets the body's limit when it is read.
  parser->body_limit(boost::none);
  parser->eager(false);
  bodyState = BodyState::None;
  bodyStarted = false;
}

// Between requests the connection is idle: it may be closed by either side or by a shutdown
// without an answer being owed.
asio::awaitable<bool> Http1Connection::Impl::AwaitRequest(bool first) {
  idle = true;
  if (!first) {
    // The answer went out without a suspension. Other connections' ready work runs before
    // this one reads again: by then its client has usually sent the next request, and the
    // read takes it at once instead of failing and waiting for the next round of the event
    // loop (a wasted system call each time).
    co_await asio::post(asio::use_awaitable);
  }
  if (shutdownRequested) co_return false;
  // Usually the next request is there by now: taken at once, it costs no read operation and no
  // trip through the event loop. Otherwise the connection waits for it, without a coroutine
  // frame of ReadMore (the buffer is empty).
  boost::system::error_code error;
  std::size_t read = first ? 0 : stream->TryRead(buffer.prepare(kReadChunk), error);
  if (!error && read == 0) {
    deadline.ExpireAfter(first ? options.limits.requestHeadersTimeout : options.limits.keepAliveTimeout);
    std::tie(error, read) = co_await stream->ReadSome(buffer.prepare(kReadChunk));
  }
  buffer.commit(read);
  idle = false;
  co_return !error && read != 0;
}

asio::awaitable<Http1Connection::Impl::ReadResult> Http1Connection::Impl::ReadHeader(HttpRequest& request,
                                                                                     bool first) {
  const HttpLimits& limits = options.limits;
  const bool sniffed = first && options.firstByteAt;
  deadline.ExpireAt((sniffed ? *options.firstByteAt : Clock::now()) + limits.requestHeadersTimeout);

  // The parser applies its size limit only to the bytes it has not consumed yet, and it
  // consumes each complete line of an unfinished header: once it has, the header is counted
  // here whole. Until then its own limit covers it, and a usual request is not searched twice.
  std::size_t headerTaken = 0;
  std::size_t searched = 0;
  for (;;) {
    if (headerTaken > 0 && HeaderSize(headerTaken, searched) > limits.maxRequestHeadersTotalSize) {
      co_return ReadResult{Outcome::Refused, 431};
    }
    boost::system::error_code error;
    const std::size_t used = parser->put(buffer.data(), error);
    buffer.consume(used);
    searched -= std::min(searched, used);
    if (error == bhttp::error::need_more) error = {};
    if (error) co_return ReadResult{Outcome::Refused, StatusForParseError(error)};
    if (parser->is_header_done()) break;
    headerTaken += used;
    if (used > 0) continue;
    if (buffer.size() >= buffer.max_size()) co_return ReadResult{Outcome::Refused, 431};
    const auto [readError, read] = co_await ReadMore();
    if (readError) {
      if (deadline.Expired()) co_return ReadResult{Outcome::Refused, 408};
      co_return ReadResult{};
    }
  }

  const ReadResult header = TakeHeader(request);
  if (header.outcome == Outcome::Request) deadline.Clear();
  co_return header;
}

void Http1Connection::Impl::ExpectBody(HttpRequest& request) {
  // The route reads the body if it needs it; a 100 Continue goes out only then.
  const auto expect = request.headers.Get("Expect");
  expectsContinue =
      expect && EqualsIgnoreAsciiCase(*expect, "100-continue") && request.protocol == HttpProtocol::Http1_1;
  continueSent = false;
  bodyState = BodyState::Unread;
  request.bodySource = &body;
}

bool Http1Connection::Impl::TryReadBody(std::string& out) {
  if (bodyState == BodyState::Failed) throw RequestBodyException(bodyFailureStatus, bodyFailureText);
  if (bodyState != BodyState::Unread) return true;
  // A declared length beyond the limit is refused before a 100 Continue could ask for it.
  BeginBody(options.limits.maxRequestBodySize);
  // A client that waits for the 100 Continue has sent nothing of its body yet.
  if (expectsContinue && !continueSent && buffer.size() == 0) return false;
  const std::optional<ReadResult> parsed = ParseHeldBody();
  if (!parsed) return false;
  if (parsed->outcome != Outcome::Request) FailBody(parsed->status, BodyFailureText(parsed->status));
  TakeBody(out);
  return true;
}

asio::awaitable<void> Http1Connection::Impl::ReadBodyRest(std::string& out) {
  if (TryReadBody(out)) co_return;
  co_await ContinueIfExpected();
  const ReadResult read = co_await ReadBody();
  deadline.Clear();
  if (read.outcome == Outcome::Closed) {
    peerGone = true;
    FailBody(400, "The connection ended before the request body was whole.");
  }
  if (read.outcome == Outcome::Refused) FailBody(read.status, BodyFailureText(read.status));
  TakeBody(out);
}

asio::awaitable<void> Http1Connection::Impl::ContinueIfExpected() {
  if (!expectsContinue || continueSent) co_return;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continueSent = true;
  deadline.ExpireAfter(options.limits.requestHeadersTimeout);
  const boost::system::error_code error =
      co_await stream->Write(asio::buffer(kContinue.data(), kContinue.size()), asio::const_buffer());
  deadline.Clear();
  if (error) {
    peerGone = true;
    FailBody(400, "The connection ended before the request body was whole.");
  }
}

void Http1Connection::Impl::BeginBody(std::uint64_t limit) {
  if (bodyStarted) return;
  bodyStarted = true;
  bodyStart = Clock::now();
  if (const auto length = parser->content_length(); length && *length > limit) {
    FailBody(413, BodyFailureText(413));
  }
  parser->body_limit(limit);
  parser->eager(true);
}

void Http1Connection::Impl::TakeBody(std::string& out) {
  bodyState = BodyState::None;
  std::string& parsed = parser->get().body();
  if (out.empty()) {
    out = std::move(parsed);
  } else {
    out.append(parsed);
  }
}

void Http1Connection::Impl::FailBody(int status, std::string_view text) {
  bodyState = BodyState::Failed;
  bodyFailureStatus = status;
  bodyFailureText.assign(text);
  if (options.logger && !peerGone) {
    options.logger->LogDebug("Connection id \"{ConnectionId}\" refused a request with status {StatusCode}.",
                             options.connectionId, status);
  }
  throw RequestBodyException(status, std::string(text));
}

bool Http1Connection::Impl::CanDrainBody() const {
  // A client that waits for the 100 Continue may never send the body.
  if ((expectsContinue && !continueSent) || bodyStarted) return false;
  const auto length = parser->content_length();
  // A chunked body is read away up to the same size (DrainBody's limit).
  return !length || *length <= std::min<std::uint64_t>(options.limits.maxRequestBodySize, kDrainBytes);
}

asio::awaitable<bool> Http1Connection::Impl::DrainBody() {
  try {
    BeginBody(std::min<std::uint64_t>(options.limits.maxRequestBodySize, kDrainBytes));
  } catch (const RequestBodyException&) {
    co_return false;
  }
  const ReadResult read = co_await ReadBody();
  deadline.Clear();
  bodyState = BodyState::None;
  co_return read.outcome == Outcome::Request;
}

std::optional<Http1Connection::Impl::ReadResult> Http1Connection::Impl::ParseHeldBody() {
  while (buffer.size() > 0) {
    boost::system::error_code error;
    const std::size_t used = parser->put(buffer.data(), error);
    buffer.consume(used);
    if (error == bhttp::error::need_more) error = {};
    if (error) return ReadResult{Outcome::Refused, StatusForParseError(error)};
    if (parser->is_done()) return ReadResult{Outcome::Request};
    if (used > 0) continue;
    // A chunk line or a trailer section that fills the whole buffer can never end: with no
    // room left, reading on would return nothing at once, for ever.
    if (buffer.size() >= buffer.max_size()) return ReadResult{Outcome::Refused, 400};
    break;
  }
  if (parser->is_done()) return ReadResult{Outcome::Request};
  return std::nullopt;
}

asio::awaitable<Http1Connection::Impl::ReadResult> Http1Connection::Impl::ReadBody() {
  const HttpLimits& limits = options.limits;
  const Clock::time_point start = bodyStart;
  for (;;) {
    if (std::optional<ReadResult> parsed = ParseHeldBody()) co_return *parsed;
    // The body must keep arriving at the minimum rate once the grace period is over: by now
    // at least rate x (time since the start - grace) bytes must have come.
    const double received = static_cast<double>(parser->get().body().size());
    const auto allowed = std::chrono::duration<double>(received / std::max(limits.minDataRate, 1e-9));
    deadline.ExpireAt(start + limits.minDataRateGracePeriod +
                      std::chrono::duration_cast<Clock::duration>(
                          std::min(allowed, std::chrono::duration<double>(std::chrono::hours(24 * 365)))));
    const auto [readError, read] = co_await ReadMore();
    if (readError) {
      if (deadline.Expired()) co_return ReadResult{Outcome::Refused, 408};
      co_return ReadResult{};
    }
  }
}

std::size_t Http1Connection::Impl::HeaderSize(std::size_t taken, std::size_t& searched) const {
  const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  // What the parser took ends with a line's CRLF, so the empty line may start what is held.
  if (held.starts_with("\r\n")) return taken + 2;
  const std::size_t end = held.find("\r\n\r\n", searched);
  if (end != std::string_view::npos) return taken + end + 4;
  // The last three bytes may begin an empty line that the next bytes complete.
  searched = held.size() > 3 ? held.size() - 3 : 0;
  return taken + held.size();
}

Http1Connection::Impl::ReadResult Http1Connection::Impl::TakeHeader(HttpRequest& request) {
  const auto& message = parser->get();
  const unsigned version = message.version();
  if (version != 10 && version != 11) return {Outcome::Refused, 400};
  request.protocol = version == 10 ? HttpProtocol::Http1_0 : HttpProtocol::Http1_1;
  request.method.assign(message.method_string());
  request.secure = secure;
  request.remote = remote;
  request.connectionId = options.connectionId;
  request.requestId = options.nextRequestId ? options.nextRequestId() : 0;

  std::size_t hosts = 0;
  std::size_t contentLengths = 0;
  bool transferEncoding = false;
  for (const auto& field : message) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    if (EqualsIgnoreAsciiCase(name, "Host")) {
      ++hosts;
      request.host.assign(value);
    } else if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
      ++contentLengths;
      if (value.find(',') != std::string_view::npos) ++contentLengths;
    } else if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
    }
    request.headers.Add(std::string(name), std::string(value));
  }
  // Two readings of one message's length are how requests are smuggled past a proxy: any
  // doubt about where the body ends is refused.
  if (contentLengths > 1) return {Outcome::Refused, 400};
  if (transferEncoding && (version == 10 || !parser->chunked())) return {Outcome::Refused, 400};
  if (hosts > 1 || (hosts == 0 && version == 11)) return {Outcome::Refused, 400};

  std::string_view target = message.target();
  if (target.starts_with('/')) {
    // origin form
  } else if (target == "*" && request.method == "OPTIONS") {
  } else {
    const std::size_t scheme = target.find("://");
    const std::string_view schemeName = scheme == std::string_view::npos ? std::string_view() : target.substr(0, scheme);
    if (!EqualsIgnoreAsciiCase(schemeName, "http") && !EqualsIgnoreAsciiCase(schemeName, "https")) {
      return {Outcome::Refused, 400};
    }
    target.remove_prefix(scheme + 3);
    const std::size_t pathStart = target.find_first_of("/?");
    // The target's authority names the host the request is for, whatever the Host field says:
    // it is what the allowed-hosts check must see.
    const std::string_view authority = target.substr(0, pathStart);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {Outcome::Refused, 400};
    request.host.assign(authority);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target.starts_with('?')) {
      request.query.assign(target.substr(1));
      request.path.assign("/");
      return {Outcome::Request, 0, message.keep_alive()};
    }
  }
  const std::size_t question = target.find('?');
  request.path.assign(target.substr(0, question));
  if (question != std::string_view::npos) request.query.assign(target.substr(question + 1));
  return {Outcome::Request, 0, message.keep_alive()};
}

std::string_view Http1Connection::Impl::ComposeHead(const HttpResponse& response, bool headRequest, bool keepAlive,
                                                    unsigned version) {
  using namespace std::string_view_literals;
  const int status = SentStatus(response.status);
  const bool bodyAllowed = BodyAllowed(status);
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.starts_with('<')) reason = {};

  constexpr std::string_view kStatusStart = "HTTP/1.1 "sv;
  constexpr std::string_view kDate = "\r\nDate: "sv;
  constexpr std::string_view kContentLength = "Content-Length: "sv;
  constexpr std::string_view kClose = "Connection: close\r\n"sv;
  constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n"sv;
  const std::string_view date = HttpDate();
  const auto& fields = response.headers.Fields();
  std::size_t size = kStatusStart.size() + 3 + 1 + reason.size() + kDate.size() + date.size() + 2 +
                     kContentLength.size() + HeadWriter::kMaxDigits + 2 + kKeepAlive.size() + 2;
  for (const auto& field : fields) size += field.first.size() + field.second.size() + 4;
  // The buffer keeps its size from one answer to the next, so that it is neither cleared nor
  // grown per answer, unless one answer's large fields made it large.
  if (head.size() < size || (head.size() > kKeptTextSize && size <= kKeptTextSize)) {
    head = std::string(std::max(size, kHeadRoom), '\0');
  }

  HeadWriter out(head.data());
  out.Put(kStatusStart);
  out.PutNumber(static_cast<std::uint64_t>(status));
  out.Put(' ');
  out.Put(reason);
  out.Put(kDate);
  out.Put(date);
  out.Put("\r\n"sv);
  for (const auto& field : fields) {
    if (EqualsIgnoreAsciiCase(field.first, "Content-Length") ||
        EqualsIgnoreAsciiCase(field.first, "Transfer-Encoding") ||
        EqualsIgnoreAsciiCase(field.first, "Connection") || !IsSendable(field)) {
      continue;
    }
    out.Put(field.first);
    out.Put(": "sv);
    out.Put(field.second);
    out.Put("\r\n"sv);
  }
  if (bodyAllowed) {
    out.Put(kContentLength);
    out.PutNumber(response.BodySize());
    out.Put("\r\n"sv);
  }
  if (!keepAlive) {
    out.Put(kClose);
  } else if (version == 10) {
    out.Put(kKeepAlive);
  }
  out.Put("\r\n"sv);
  headSize = static_cast<std::size_t>(out.At() - head.data());
  return bodyAllowed && !headRequest ? response.Body() : std::string_view();
}

asio::awaitable<boost::system::error_code> Http1Connection::Impl::Write(const HttpResponse& response, bool headRequest,
                                                                        bool keepAlive, unsigned version) {
  const std::string_view answerBody = ComposeHead(response, headRequest, keepAlive, version);
  if (response.file && !headRequest && BodyAllowed(SentStatus(response.status))) {
    co_return co_await WriteFile(*response.file);
  }
  boost::system::error_code error;
  const std::size_t sent =
      stream->TryWrite(asio::buffer(head.data(), headSize), asio::buffer(answerBody.data(), answerBody.size()), error);
  if (!error && sent < headSize + answerBody.size()) error = co_await WriteRest(answerBody, sent);
  co_return error;
}

// What TryWrite left of the head and body, with the deadline of a peer that must take the
// answer at the minimum rate.
asio::awaitable<boost::system::error_code> Http1Connection::Impl::WriteRest(std::string_view answerBody,
                                                                            std::size_t sent) {
  ExpireAfterAnswerTime(headSize + answerBody.size() - sent);
  const auto [first, second] =
      Unsent(asio::buffer(head.data(), headSize), asio::buffer(answerBody.data(), answerBody.size()), sent);
  const boost::system::error_code error = co_await stream->Write(first, second);
  deadline.Clear();
  co_return error;
}

void Http1Connection::Impl::ExpireAfterAnswerTime(std::uint64_t size) {
  const auto allowed = std::chrono::duration<double>(static_cast<double>(size) /
                                                     std::max(options.limits.minDataRate, 1e-9));
  deadline.ExpireAfter(options.limits.minDataRateGracePeriod +
                       std::chrono::duration_cast<Clock::duration>(
                           std::min(allowed, std::chrono::duration<double>(std::chrono::hours(24 * 365)))));
}

// Each piece is written before the next is read, so the connection never holds more than one.
// The time limit is the one of an answer held whole in memory: from the first write that has
// to wait, for all that is left of the answer.
asio::awaitable<boost::system::error_code> Http1Connection::Impl::WriteFile(const FileBody& file) {
  const std::unique_ptr<char[]> piece(new char[static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kFilePieceSize))]);
  asio::const_buffer headPart = asio::buffer(head.data(), headSize);
  std::uint64_t left = headSize + file.Size();
  bool timed = false;
  boost::system::error_code error;
  std::uint64_t offset = 0;
  do {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size() - offset, kFilePieceSize));
    if (file.ReadAt(offset, piece.get(), wanted) < wanted) {
      // The length sent in the head can no longer be kept: only closing tells the peer.
      error = boost::system::errc::make_error_code(boost::system::errc::io_error);
      break;
    }
    const asio::const_buffer piecePart = asio::buffer(piece.get(), wanted);
    const std::size_t sent = stream->TryWrite(headPart, piecePart, error);
    if (!error && sent < headPart.size() + wanted) {
      if (!timed) ExpireAfterAnswerTime(left - sent);
      timed = true;
      const auto [first, second] = Unsent(headPart, piecePart, sent);
      error = co_await stream->Write(first, second);
    }
    left -= headPart.size() + wanted;
    headPart = asio::const_buffer();
    offset += wanted;
  } while (!error && offset < file.Size());
  if (timed) deadline.Clear();
  co_return error;
}

asio::awaitable<void> Http1Connection::Impl::Refuse(int status) {
  if (options.logger) {
    options.logger->LogDebug("Connection id \"{ConnectionId}\" refused a request with status {StatusCode}.",
                             options.connectionId, status);
  }
  HttpResponse response;
  response.status = status;
  const boost::system::error_code error = co_await Write(response, false, false, 11);
  if (error) {
    stream->Close();
    co_return;
  }
  co_await CloseGracefully(true);
}

asio::awaitable<void> Http1Connection::Impl::CloseGracefully(bool drain) {
  // With nothing to drain the close alone ends the sending side as the shutdown would (the
  // descriptor is nobody else's): one system call less for each closed connection.
  if (drain) {
    co_await stream->ShutdownSend();
    // Unread request bytes at close make the kernel send a reset, which may destroy the
    // answer before the peer has read it: read and drop them for a moment first.
    deadline.ExpireAfter(kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      buffer.consume(buffer.size());
      const auto [error, read] = co_await ReadMore();
      if (error) break;
      drained += read;
    }
  }
  deadline.Clear();
  stream->Close();
}

}  // namespace VantorServer::Http
