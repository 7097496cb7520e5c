// HTTP/2 clients for the connection's tests: one over nghttp2's client session, the way a real
// client speaks, and one that writes frames byte by byte, the way a broken or hostile one does.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VantorServer::Testing {

namespace asio = boost::asio;

// A socket to the server, plain or TLS with ALPN "h2", driven by its own io_context so that
// every wait has a time limit.
class Http2TestSocket {
 public:
  // Connects to the local port and, when `tls` is given, handshakes as well. Both steps are
  // synchronous, so they run outside RunUntil's time limit, and a failure of either throws from
  // the constructor. With a null `tls` the SSL stream still needs a context to be built, so it
  // gets PlainContext's, and the traffic then goes through next_layer() with no TLS at all.
  Http2TestSocket(std::uint16_t port, asio::ssl::context* tls) : stream_(context_, tls ? *tls : PlainContext()) {
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    if (tls != nullptr) {
      secure_ = true;
      // ALPN wire form: a length byte, then the name, so 2 followed by "h2". It has to be set
      // before the handshake, because the client offers its protocols in its first handshake
      // message.
      static const unsigned char kAlpn[] = {2, 'h', '2'};
      SSL_set_alpn_protos(stream_.native_handle(), kAlpn, sizeof kAlpn);
      stream_.handshake(asio::ssl::stream_base::client);
      const unsigned char* chosen = nullptr;
      unsigned int length = 0;
      // When the server picked no protocol the length is 0 and Alpn() stays empty, which lets a
      // test tell a refused "h2" from an accepted one.
      SSL_get0_alpn_selected(stream_.native_handle(), &chosen, &length);
      alpn_.assign(reinterpret_cast<const char*>(chosen), length);
    }
  }
  virtual ~Http2TestSocket() = default;

  const std::string& Alpn() const { return alpn_; }
  bool Closed() const { return closed_; }

  // Queues bytes; they go out in order.
  void Write(std::string bytes) {
    outbox_ += bytes;
    // Starts a write if none is under way. Otherwise the bytes wait in outbox_ until a later pass
    // of RunUntil, which is also where a write's completion is noticed.
    PumpWrites();
  }

  // Runs I/O until `done` holds, the server closed the connection, or the time is up; false on
  // time-out.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Does nothing if an earlier call left a read pending; that read carries over from one
    // RunUntil to the next.
    StartRead();
    while (!done()) {
      // Pumped on each pass because the handler just run may have freed the writer or given the
      // session something to answer, such as a SETTINGS acknowledgement.
      PumpWrites();
      // Nothing more can arrive once the connection is closed, so the wait ends early with what
      // `done` says, which makes false possible before the time is up. A write still in flight is
      // run to its completion first.
      if (closed_ && !writing_) return done();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Runs at most one handler, so `done` is checked again after each of them, and waits no
      // longer than the time left.
      context_.run_one_for(deadline - now);
    }
    return true;
  }
  bool RunUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // closed_ is set by a failed read, end of stream included, or by a failed write. After
    // StopReading it takes a failed write or a read that was already pending.
    return RunUntil([this] { return closed_; }, timeout);
  }
  // Stops reading: the peer that never reads.
  void StopReading() { readingStopped_ = true; }

 protected:
  // Called from the read handler with bytes in buffer_. The next read overwrites them, so an
  // implementation must consume or copy them before it returns.
  virtual void OnReceived(const char* data, std::size_t size) = 0;
  // Called before each write: a chance to add what a session wants to send.
  virtual void FillOutbox(std::string&) {}

 private:
  // One context shared by the plain sockets, made on first use. It must outlive the streams built
  // on it, hence the static.
  static asio::ssl::context& PlainContext() {
    static asio::ssl::context context(asio::ssl::context::tls_client);
    return context;
  }

  template <class F>
  void Read(F&& handler) {
    // The TLS stream and the bare socket are different types, so the choice is made here at run
    // time; one branch runs, and the handler is forwarded once.
    if (secure_) {
      stream_.async_read_some(asio::buffer(buffer_), std::forward<F>(handler));
    } else {
      stream_.next_layer().async_read_some(asio::buffer(buffer_), std::forward<F>(handler));
    }
  }

  void StartRead() {
    // buffer_ has room for one read at a time, so reading_ keeps a second one from starting over
    // it.
    if (reading_ || closed_ || readingStopped_) return;
    reading_ = true;
    Read([this](boost::system::error_code error, std::size_t size) {
      reading_ = false;
      // The server's orderly close arrives here as an end-of-file error, and a reset as another;
      // both count as closed.
      if (error) {
        closed_ = true;
        return;
      }
      OnReceived(buffer_.data(), size);
      // Rearms itself, so one StartRead keeps data flowing for as long as the context runs.
      StartRead();
    });
  }

  void PumpWrites() {
    // One write at a time: overlapping async_write calls on one stream could interleave their
    // bytes. Once the connection is closed, queued bytes simply stay in outbox_.
    if (writing_ || closed_) return;
    // Session output is added behind bytes already queued by Write, so those go out first.
    FillOutbox(outbox_);
    if (outbox_.empty()) return;
    writing_ = true;
    // The buffer given to async_write must stay put until the handler runs. Keeping it apart from
    // outbox_ lets Write append in the meantime without moving memory that is being sent.
    inFlight_ = std::move(outbox_);
    // A moved-from string holds an unspecified value, so it is emptied explicitly, or old bytes
    // might be sent twice.
    outbox_.clear();
    auto done = [this](boost::system::error_code error, std::size_t) {
      writing_ = false;
      if (error) closed_ = true;
    };
    if (secure_) {
      asio::async_write(stream_, asio::buffer(inFlight_), done);
    } else {
      asio::async_write(stream_.next_layer(), asio::buffer(inFlight_), done);
    }
  }

  // Declared before stream_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  asio::io_context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  bool secure_ = false;
  std::string alpn_;
  std::array<char, 16384> buffer_{};
  std::string outbox_;
  std::string inFlight_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  // Checked only when a read is about to start. A read already pending is not cancelled, so its
  // data is still handed to OnReceived.
  bool readingStopped_ = false;
};

// A client that speaks through nghttp2's client session.
class Http2TestClient : public Http2TestSocket {
 public:
  // What has arrived on one stream so far. It fills in while I/O runs, and is complete once
  // `closed` is true; errorCode then tells an answered stream from a reset one.
  struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t errorCode = 0;  // of the stream's end: RST_STREAM's code, 0 when answered

    // Names are compared exactly, and HTTP/2 sends them in lower case, so ask for "content-type".
    // A missing header and an empty one both give an empty string; for a repeated name, look in
    // `headers` itself.
    std::string Header(const std::string& name) const {
      const auto found = headers.find(name);
      return found == headers.end() ? std::string() : found->second;
    }
  };

  // Builds the session with `this` as its user pointer, which the static callbacks turn back into
  // the client, so the object must stay at its address. No session bytes are sent here: the
  // preface and SETTINGS go out at the first pump.
  Http2TestClient(std::uint16_t port, asio::ssl::context* tls = nullptr,
                  std::vector<nghttp2_settings_entry> settings = {})
      : Http2TestSocket(port, tls) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, this);
    // The session keeps its own copy of the callbacks, so this set can be freed at once.
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }

  int32_t Submit(const std::string& method, const std::string& path, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Only queues the request. The bytes leave when a Wait or RunUntil call pumps the session, so
    // several requests can be submitted first and then travel together.
    return SubmitRequest(method, path, std::move(body), std::move(headers), false);
  }
  // The request's head alone: its stream stays open, and no byte of its body is ever sent.
  int32_t SubmitHead(const std::string& method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return SubmitRequest(method, path, {}, std::move(headers), true);
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    // Queued like a request, so the stream is not reset until I/O next runs.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
  }

  bool Wait(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // True means the stream ended, possibly by a reset, so check errorCode as well. An id that was
    // not submitted gets an empty entry here and waits until the time is up or the connection
    // closes.
    return RunUntil([&] { return responses_[id].closed; }, timeout);
  }
  bool WaitAll(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return RunUntil(
        [&] {
          // Covers the streams of SubmitHead too, whose requests do not finish by themselves. With
          // no stream on record it is true at once.
          for (auto& [id, response] : responses_) {
            if (!response.closed) return false;
          }
          return true;
        },
        timeout);
  }
  // Submits and waits.
  Response Fetch(const std::string& method, const std::string& path, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    const int32_t id = Submit(method, path, std::move(body), std::move(headers));
    // The result is not passed on: after a time-out the returned copy has `closed` still false,
    // which is how a caller can notice it.
    Wait(id);
    return responses_[id];
  }

  Response& Get(int32_t id) { return responses_[id]; }
  // Hands every piece of an answer's body to `sink` instead of keeping it in the Response: for
  // bodies too large to hold.
  void SetBodySink(std::function<void(int32_t, std::string_view)> sink) { bodySink_ = std::move(sink); }
  bool GoawayReceived() const { return goaway_; }
  uint32_t GoawayError() const { return goawayError_; }
  int32_t GoawayLastStream() const { return goawayLastStream_; }

 protected:
  void OnReceived(const char* data, std::size_t size) override {
    // Calls OnHeader, OnData, OnStreamClose and OnFrame before it returns. What the session wants
    // to reply is held until FillOutbox asks for it.
    nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), size);
  }
  void FillOutbox(std::string& out) override {
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned pointer is good only until the next call, so each piece is copied out. Zero
      // means nothing is left to send and a negative value is an error; both end the loop.
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n <= 0) return;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

 private:
  // A request body and how much of it has been sent. The session holds a raw pointer to it, so it
  // lives on the heap, where its address survives the move into requests_.
  struct Request {
    std::string body;
    std::size_t offset = 0;
    bool withheld = false;  // the body never comes
  };

  int32_t SubmitRequest(const std::string& method, const std::string& path, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers, bool withheld) {
    auto request = std::make_unique<Request>();
    request->body = std::move(body);
    request->withheld = withheld;
    // Put in front of the caller's headers, because HTTP/2 requires pseudo-headers to come before
    // the regular ones.
    headers.insert(headers.begin(), {{":method", method}, {":scheme", "http"}, {":authority", "localhost"},
                                     {":path", path}});
    std::vector<nghttp2_nv> fields;
    for (auto& [name, value] : headers) {
      // These entries point into the strings of `headers`, which must not change until the submit
      // call. With this flag nghttp2 copies names and values, so the strings may go afterwards.
      fields.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = request.get();
    provider.read_callback = &ReadBody;
    // Without a provider the HEADERS frame ends the stream, so a body passed with GET, for
    // example, is not sent. An empty POST still gets a provider and ends with an empty DATA frame.
    const bool hasBody = withheld || method == "POST" || method == "PUT";
    const int32_t id = nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(),
                                              hasBody ? &provider : nullptr, nullptr);
    // Stream ids are positive; a negative result is nghttp2's error code.
    if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
    requests_[id] = std::move(request);
    // Creates the entry now, so that WaitAll counts this stream before any answer has come.
    responses_[id];
    return id;
  }
  struct SessionDelete {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  static Http2TestClient& Self(void* user) { return *static_cast<Http2TestClient*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* user) {
    auto& response = Self(user).responses_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nameLength);
    std::string v(reinterpret_cast<const char*>(value), valueLength);
    // A later :status replaces an earlier one, so an interim 103 followed by 200 leaves 200. Other
    // headers pile up in the multimap, trailers among them.
    if (n == ":status") {
      response.status = std::stoi(v);
    } else {
      response.headers.emplace(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
    // The view given to the sink covers nghttp2's own memory and ends with the call; a sink that
    // needs the bytes later must copy them.
    if (Self(user).bodySink_) {
      Self(user).bodySink_(id, std::string_view(reinterpret_cast<const char*>(data), length));
    } else {
      Self(user).responses_[id].body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& response = Self(user).responses_[id];
    // This is what Wait and WaitAll look for. It is set for a normal end and for a reset alike.
    response.closed = true;
    response.errorCode = code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      Self(user).goaway_ = true;
      Self(user).goawayError_ = frame->goaway.error_code;
      Self(user).goawayLastStream_ = frame->goaway.last_stream_id;
    }
    return 0;
  }
  // Called by nghttp2 while FillOutbox drains the session, once per DATA frame. A body of 20000
  // bytes with room for 16384 gives 16384 and then 3616, the second with the EOF flag.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* request = static_cast<Request*>(source->ptr);
    // Deferring parks the body until the session is told to resume it. Nothing here does that, so
    // the stream stays open on the client's side.
    if (request->withheld) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, request->body.size() - request->offset);
    std::memcpy(buffer, request->body.data() + request->offset, n);
    request->offset += n;
    if (request->offset == request->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<nghttp2_session, SessionDelete> session_;
  // Entries stay until the client is destroyed, so the pointer a stream's provider holds remains
  // valid however the stream ends.
  std::map<int32_t, std::unique_ptr<Request>> requests_;
  std::map<int32_t, Response> responses_;
  std::function<void(int32_t, std::string_view)> bodySink_;
  bool goaway_ = false;
  uint32_t goawayError_ = 0;
  // -1 until a GOAWAY comes, since 0 is a real value there: no stream was processed.
  int32_t goawayLastStream_ = -1;
};

// A client that writes frames as given and reads the server's frames back without judging them.
class Http2RawClient : public Http2TestSocket {
 public:
  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t streamId = 0;
    std::string payload;
  };

  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  // Sends nothing beyond a TLS handshake. The test writes Hello() itself, or leaves it out or
  // spoils it, and nothing is acknowledged on its behalf.
  explicit Http2RawClient(std::uint16_t port, asio::ssl::context* tls = nullptr) : Http2TestSocket(port, tls) {}

  // Builds the nine-byte header, then the payload: 24 bits of length, type, flags and a 31-bit
  // stream id, high byte first. A payload of 300 bytes starts 00 01 2C. Nothing checks that type,
  // flags and stream suit each other, so invalid frames can be made too.
  static std::string MakeFrame(uint8_t type, uint8_t flags, int32_t streamId, const std::string& payload) {
    std::string frame;
    const auto length = static_cast<uint32_t>(payload.size());
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    frame += static_cast<char>((streamId >> 24) & 0x7f);
    frame += static_cast<char>(streamId >> 16);
    frame += static_cast<char>(streamId >> 8);
    frame += static_cast<char>(streamId);
    return frame + payload;
  }
  // High byte first, as HTTP/2 payloads want it: 65535 becomes 00 00 FF FF.
  static std::string Uint32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
  }
  // The preface and an empty SETTINGS frame.
  static std::string Hello() { return std::string(kPreface, 24) + MakeFrame(NGHTTP2_SETTINGS, 0, 0, ""); }
  // HPACK for GET `path` (a literal of at most 127 bytes) on host "localhost", nothing indexed.
  static std::string RequestBlock(const std::string& path, const std::string& method = "GET") {
    std::string block;
    // Indexed entries of HPACK's static table, 2 for GET and 3 for POST. A method other than
    // "POST" is encoded as GET.
    block += method == "POST" ? '\x83' : '\x82';
    block += '\x04';  // :path, literal without indexing
    // The low seven bits hold the length and the clear top bit says the text is not Huffman coded:
    // "/login" gives 06.
    block += static_cast<char>(path.size());
    block += path;
    block += '\x86';  // :scheme http
    block += '\x01';  // :authority, literal without indexing
    // The length of "localhost", which must change along with the text.
    block += '\x09';
    block += "localhost";
    return block;
  }

  const std::vector<Frame>& Frames() const { return frames_; }
  // Gives the first frame of that type in order of arrival. The pointer leads into frames_, so it
  // may dangle once more I/O adds frames.
  const Frame* FindFrame(uint8_t type) const {
    for (const auto& frame : frames_) {
      if (frame.type == type) return &frame;
    }
    return nullptr;
  }
  std::size_t CountFrames(uint8_t type) const {
    std::size_t count = 0;
    for (const auto& frame : frames_) count += frame.type == type;
    return count;
  }
  // GOAWAY's error code, or -1 when none came.
  int64_t GoawayError() const {
    const Frame* goaway = FindFrame(NGHTTP2_GOAWAY);
    // The payload is four bytes of last stream id, then four of error code, so a shorter one holds
    // no code.
    if (goaway == nullptr || goaway->payload.size() < 8) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(goaway->payload.data()) + 4;
    // Returned as 64 bits so that even the code FFFFFFFF stays distinct from -1.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }

 protected:
  void OnReceived(const char* data, std::size_t size) override {
    // A read may end in the middle of a frame or bring several, so bytes gather here and only
    // whole frames are taken off the front.
    input_.append(data, size);
    while (input_.size() >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      // The rest of this frame is yet to come; the header stays in input_ and is parsed again on
      // the next read.
      if (input_.size() < 9 + length) break;
      Frame frame;
      frame.type = p[3];
      frame.flags = p[4];
      // The top bit is reserved and not part of the id, so it is masked off, which also keeps the
      // result from being negative.
      frame.streamId = static_cast<int32_t>(((uint32_t{p[5]} & 0x7f) << 24) | (uint32_t{p[6]} << 16) |
                                            (uint32_t{p[7]} << 8) | p[8]);
      frame.payload = input_.substr(9, length);
      frames_.push_back(std::move(frame));
      // Comes last because `p` points into input_; the next pass takes a fresh pointer.
      input_.erase(0, 9 + length);
    }
  }

 private:
  std::string input_;
  std::vector<Frame> frames_;
};

}  // namespace VantorServer::Testing
