#include "http/Http2Session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sys/types.h>

#include "host/TextHelpers.h"

namespace VantorServer::Http {

namespace {

// A peer may send this many RST_STREAM, PING or SETTINGS frames of each kind within one
// window; beyond that it is flooding us (each costs us work or an answer) and is sent away.
constexpr auto kFloodWindow = std::chrono::seconds(10);
constexpr std::uint32_t kMaxResetsPerWindow = 500;
constexpr std::uint32_t kMaxPingsPerWindow = 100;
constexpr std::uint32_t kMaxSettingsPerWindow = 100;
// Our own HPACK encoder never keeps a table larger than this, whatever the peer offers.
constexpr std::size_t kMaxDeflateTableSize = 4096;
// RFC 9113: what each HPACK entry costs beyond its name and value.
constexpr std::size_t kHeaderFieldOverhead = 32;
constexpr std::size_t kUsualFieldCount = 8;

constexpr std::uint32_t kMinFrameSize = 16 * 1024;
constexpr std::uint32_t kMaxFrameSize = (1u << 24) - 1;
constexpr std::uint32_t kMaxWindowSize = (1u << 31) - 1;

// Fields that only mean something to one HTTP/1.1 hop and that HTTP/2 forbids; a handler that
// wrote one for HTTP/1.1 must not break the stream here. Content-Length is ours to write.
bool IsDroppedResponseField(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "content-length";
}

nghttp2_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

constexpr std::string_view kBodyTooLarge = "The request body is larger than the server accepts.";
constexpr std::string_view kBodyTooSlow = "The request body arrived too slowly.";
constexpr std::string_view kBodyCutOff = "The stream ended before the request body was whole.";

}  // namespace

void Http2Session::Upload::Fail(int status, std::string text) {
  if (complete || failureStatus != 0) return;
  failureStatus = status;
  failureText = std::move(text);
  received = std::string();
  if (changed) changed();
}

struct Http2Session::Stream {
  HttpRequest request;
  std::string cookie;  // HTTP/2 splits it into crumbs; handlers get it whole again
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool headersDone = false;
  bool requestDone = false;
  bool answered = false;  // a response has been submitted
  bool reset = false;
  bool head = false;
  std::shared_ptr<Upload> upload;  // shared with the request's handler
  std::size_t bodyReceived = 0;
  Clock::time_point bodyStart{};
  std::string responseBody;
  std::shared_ptr<const std::string> sharedResponseBody;  // sent instead of responseBody when set
  std::shared_ptr<const FileBody> responseFile;            // sent instead of both when set
  std::uint64_t responseOffset = 0;

  std::string_view ResponseBody() const {
    return sharedResponseBody ? std::string_view(*sharedResponseBody) : std::string_view(responseBody);
  }
  std::uint64_t ResponseSize() const { return responseFile ? responseFile->Size() : ResponseBody().size(); }
  void ClearResponseBody() {
    responseBody.clear();
    sharedResponseBody.reset();
    responseFile.reset();
  }
};

// ---------------------------------------------------------------------------------------------
// nghttp2's C callbacks: each turns user_data into the session at once and keeps exceptions out
// of the C library.

struct Http2SessionCallbacks {
  static Http2Session& Self(void* userData) { return *static_cast<Http2Session*>(userData); }

  template <class F>
  static int Guard(F&& f) {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return Guard([&] {
      return Self(userData).OnBeginHeaders(frame->hd.stream_id, frame->headers.cat == NGHTTP2_HCAT_REQUEST);
    });
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                    const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* userData) {
    return Guard([&] {
      return Self(userData).OnHeader(frame->hd.stream_id, View(name, nameLength), View(value, valueLength));
    });
  }

  static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                       std::size_t length, void* userData) {
    return Guard([&] { return Self(userData).OnDataChunk(streamId, View(data, length)); });
  }

  static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return Guard([&] {
      const bool requestHeaders = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
      return Self(userData).OnFrameReceived(frame->hd.type, frame->hd.flags, frame->hd.stream_id, requestHeaders);
    });
  }

  static int InvalidFrameReceived(nghttp2_session*, const nghttp2_frame*, int, void* userData) {
    Self(userData).headersPendingSince_.reset();
    return 0;
  }

  static int FrameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Self(userData).goawayErrorSent_ = true;
    }
    return Guard([&] { return Self(userData).OnFrameSent(frame->hd.type, frame->hd.flags, frame->hd.stream_id); });
  }

  static int StreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* userData) {
    return Guard([&] { return Self(userData).OnStreamClosed(streamId); });
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* userData) {
    try {
      return Self(userData).ReadBody(streamId, *static_cast<Http2Session::Stream*>(source->ptr), buffer, length,
                                     flags);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static int SendBody(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHeader, std::size_t length,
                      nghttp2_data_source* source, void* userData) {
    try {
      return Self(userData).SendBody(*static_cast<Http2Session::Stream*>(source->ptr), frameHeader, length,
                                     frame->data.padlen);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // The library's own words on what the peer did wrong, kept for the connection's log line.
  static int Error(nghttp2_session*, int, const char* message, std::size_t length, void* userData) {
    try {
      Self(userData).failureText_.assign(message, length);
    } catch (...) {
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Set-up

void Http2Session::SessionDeleter::operator()(nghttp2_session* session) const { nghttp2_session_del(session); }

Http2Session::Http2Session(const HttpLimits& limits) : limits_(limits), lastStreamActivity_(Clock::now()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacksGuard(
      callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2SessionCallbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2SessionCallbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2SessionCallbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2SessionCallbacks::FrameReceived);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               &Http2SessionCallbacks::InvalidFrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2SessionCallbacks::FrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2SessionCallbacks::StreamClosed);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Http2SessionCallbacks::Error);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Http2SessionCallbacks::SendBody);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> optionGuard(option, &nghttp2_option_del);
  // Closed streams are kept only for the priority tree, which we do not use.
  nghttp2_option_set_no_closed_streams(option, 1);
  // A peer's large SETTINGS_HEADER_TABLE_SIZE must not make our encoder keep a large table.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, kMaxDeflateTableSize);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, callbacks, this, option) != 0) throw std::bad_alloc();
  session_.reset(session);
  SubmitSettings();
}

Http2Session::~Http2Session() = default;

void Http2Session::SubmitSettings() {
  const std::uint32_t frameSize = std::clamp(limits_.http2MaxFrameSize, kMinFrameSize, kMaxFrameSize);
  const std::uint32_t streamWindow = std::min(limits_.http2InitialStreamWindowSize, kMaxWindowSize);
  const std::uint32_t headerList = static_cast<std::uint32_t>(
      std::min<std::size_t>(limits_.maxRequestHeadersTotalSize, std::numeric_limits<std::uint32_t>::max()));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2MaxStreamsPerConnection},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, limits_.http2HeaderTableSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, frameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerList},
      // Priorities cost work per frame and we would not honour them anyway.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window is no setting: it grows by a WINDOW_UPDATE on stream 0.
  const std::uint32_t connectionWindow = std::min(limits_.http2InitialConnectionWindowSize, kMaxWindowSize);
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(connectionWindow));
}

// ---------------------------------------------------------------------------------------------
// Bytes in and out

bool Http2Session::Receive(std::string_view bytes) {
  if (failure_ != Failure::None) return false;
  const auto result = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
  if (result >= 0) return failure_ == Failure::None;
  switch (result) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      Fail(Failure::BadPreface, "the client preface is missing");
      break;
    case NGHTTP2_ERR_FLOODED:
      Fail(Failure::Flood, "too many frames awaiting an answer");
      Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      break;
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      Fail(Failure::Flood, "too many CONTINUATION frames");
      Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      break;
    default:
      Fail(Failure::Internal, nghttp2_strerror(static_cast<int>(result)));
      Terminate(NGHTTP2_INTERNAL_ERROR);
      break;
  }
  return false;
}

void Http2Session::Send(std::string& out, std::size_t limit) {
  sendTarget_ = &out;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const std::size_t bodyFramesBefore = bodyFramesSent_;
    const auto length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) {
      // Only out of memory or a failing callback of ours; nothing sensible can follow.
      Fail(Failure::Internal, nghttp2_strerror(static_cast<int>(length)));
      break;
    }
    // Nothing from the library's buffer may still mean that SendBody wrote a frame: ask again.
    if (length == 0 && bodyFramesSent_ == bodyFramesBefore) break;
    // The bytes live only until the next call.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  sendTarget_ = nullptr;
}

bool Http2Session::WantRead() const {
  return failure_ == Failure::None && nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Session::WantWrite() const {
  return failure_ != Failure::BadPreface && failure_ != Failure::Internal &&
         nghttp2_session_want_write(session_.get()) != 0;
}

std::vector<Http2Session::ReadyRequest> Http2Session::TakeReadyRequests() {
  std::vector<ReadyRequest> ready;
  ready.swap(ready_);
  unanswered_ += ready.size();
  return ready;
}

void Http2Session::SubmitShutdown() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::Terminate(std::uint32_t errorCode) { nghttp2_session_terminate_session(session_.get(), errorCode); }

void Http2Session::Fail(Failure failure, std::string text) {
  if (failure_ != Failure::None) return;
  failure_ = failure;
  failureText_ = std::move(text);
}

Http2Session::Stream* Http2Session::Find(std::int32_t streamId) {
  const auto found = streams_.find(streamId);
  return found == streams_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------------------------
// A request arrives

int Http2Session::OnBeginHeaders(std::int32_t streamId, bool request) {
  headersPendingSince_ = Clock::now();
  if (!request) return 0;  // trailers of a stream we know
  lastStreamActivity_ = Clock::now();
  // nghttp2 counts open streams against SETTINGS_MAX_CONCURRENT_STREAMS; a stream the client
  // reset still has its handler running, and those must stay bounded too.
  if (unanswered_ + ready_.size() >= limits_.http2MaxStreamsPerConnection) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_unique<Stream>();
  stream->request.protocol = HttpProtocol::Http2;
  streams_.emplace(streamId, std::move(stream));
  return 0;
}

int Http2Session::OnHeader(std::int32_t streamId, std::string_view name, std::string_view value) {
  Stream* stream = Find(streamId);
  if (stream == nullptr || stream->reset) return 0;
  const std::size_t fieldSize = name.size() + value.size() + kHeaderFieldOverhead;
  stream->headerBytes += fieldSize;
  if (fieldSize > limits_.http2MaxRequestHeaderFieldSize + kHeaderFieldOverhead ||
      stream->headerBytes > limits_.maxRequestHeadersTotalSize) {
    stream->headersTooLarge = true;
  }
  // Keep decoding (the HPACK table must stay in step), but keep nothing more.
  if (stream->headersTooLarge || stream->headersDone) return 0;

  HttpRequest& request = stream->request;
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      request.method = value;
      stream->head = value == "HEAD";
    } else if (name == ":path") {
      const auto query = value.find('?');
      request.path = value.substr(0, query);
      request.query = query == std::string_view::npos ? std::string_view() : value.substr(query + 1);
    } else if (name == ":authority") {
      request.host = value;
    }
    return 0;
  }
  if (name == "cookie") {
    if (!stream->cookie.empty()) stream->cookie += "; ";
    stream->cookie += value;
    return 0;
  }
  if (name == "host" && request.host.empty()) request.host = value;
  // A request usually carries a handful of fields: room for them at once instead of a growth
  // of the list at the second, third and fifth.
  if (request.headers.Empty()) request.headers.Reserve(kUsualFieldCount);
  request.headers.Add(std::string(name), std::string(value));
  return 0;
}

int Http2Session::OnDataChunk(std::int32_t streamId, std::string_view data) {
  Stream* stream = Find(streamId);
  if (stream == nullptr || stream->answered || stream->reset || !stream->upload) return 0;
  Upload& upload = *stream->upload;
  if (upload.failureStatus != 0) return 0;
  stream->bodyReceived += data.size();
  if (stream->bodyReceived > limits_.maxRequestBodySize) {
    // Refused when its route reads it; a route that does not answers as it would anyway.
    upload.Fail(413, std::string(kBodyTooLarge));
    return 0;
  }
  upload.received.append(data);
  return 0;
}

int Http2Session::OnFrameReceived(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                                  bool requestHeaders) {
  headersPendingSince_.reset();
  switch (type) {
    case NGHTTP2_RST_STREAM:
      CountFlood(resets_, kMaxResetsPerWindow, "RST_STREAM");
      return 0;
    case NGHTTP2_PING:
      if ((flags & NGHTTP2_FLAG_ACK) == 0) CountFlood(pings_, kMaxPingsPerWindow, "PING");
      return 0;
    case NGHTTP2_SETTINGS:
      if ((flags & NGHTTP2_FLAG_ACK) == 0) CountFlood(settings_, kMaxSettingsPerWindow, "SETTINGS");
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  Stream* stream = Find(streamId);
  if (stream == nullptr || stream->reset) return 0;
  const bool endStream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (requestHeaders) HeadersComplete(streamId, *stream, endStream);
  if (endStream) RequestComplete(streamId, *stream);
  return 0;
}

void Http2Session::HeadersComplete(std::int32_t streamId, Stream& stream, bool endStream) {
  stream.headersDone = true;
  stream.bodyStart = Clock::now();
  if (stream.headersTooLarge) {
    Refuse(streamId, stream, 431);
    return;
  }
  if (!stream.cookie.empty()) stream.request.headers.Add("cookie", std::move(stream.cookie));
  // The request is routed on its head; the body follows into the upload, for the route that
  // reads it.
  if (!endStream) {
    stream.upload = std::make_shared<Upload>();
    if (const auto length = stream.request.headers.Get("content-length")) {
      // nghttp2 has checked that it is a number and will check that the body matches it.
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (error != std::errc() || value > limits_.maxRequestBodySize) {
        stream.upload->Fail(413, std::string(kBodyTooLarge));
      } else {
        stream.upload->received.reserve(std::min<std::uint64_t>(value, 64 * 1024));
      }
    }
  }
  ready_.push_back(ReadyRequest{streamId, std::move(stream.request), stream.upload});
}

void Http2Session::RequestComplete(std::int32_t, Stream& stream) {
  stream.requestDone = true;
  if (stream.upload && stream.upload->failureStatus == 0 && !stream.upload->complete) {
    stream.upload->complete = true;
    if (stream.upload->changed) stream.upload->changed();
  }
}

void Http2Session::AbandonUploads() {
  for (auto& [streamId, stream] : streams_) {
    if (stream->upload) stream->upload->Fail(400, std::string(kBodyCutOff));
  }
}

bool Http2Session::CountFlood(FloodCounter& counter, std::uint32_t limit, const char* what) {
  const auto now = Clock::now();
  if (now - counter.windowStart >= kFloodWindow) {
    counter.windowStart = now;
    counter.count = 0;
  }
  if (++counter.count <= limit) return false;
  if (failure_ == Failure::None) {
    Fail(Failure::Flood, std::string("too many ") + what + " frames");
    Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Answers

void Http2Session::SubmitResponse(std::int32_t streamId, HttpResponse response) {
  if (unanswered_ > 0) --unanswered_;
  Stream* stream = Find(streamId);
  if (stream == nullptr || stream->answered || stream->reset) return;
  stream->responseBody = std::move(response.body);
  stream->sharedResponseBody = std::move(response.sharedBody);
  stream->responseFile = std::move(response.file);
  SubmitHeadersAndBody(streamId, *stream, response.status, &response.headers);
}

void Http2Session::Refuse(std::int32_t streamId, Stream& stream, int status) {
  stream.request = HttpRequest{};
  stream.ClearResponseBody();
  SubmitHeadersAndBody(streamId, stream, status, nullptr);
}

void Http2Session::SubmitHeadersAndBody(std::int32_t streamId, Stream& stream, int status,
                                        const HttpHeaders* headers) {
  stream.answered = true;
  if (status < 200 || status > 999) status = 500;  // no interim answers from handlers
  const std::string statusText = std::to_string(status);
  // 204 and 304 carry no body, and no length of their own (304's would be the GET's).
  const bool bodyless = status == 204 || status == 304;
  if (bodyless) stream.ClearResponseBody();
  const std::string lengthText = std::to_string(stream.ResponseSize());

  std::vector<std::string> names;
  std::vector<nghttp2_nv> fields;
  const std::size_t count = headers == nullptr ? 0 : headers->Fields().size();
  names.reserve(count);
  fields.reserve(count + 2);
  fields.push_back(MakeNv(":status", statusText));
  if (headers != nullptr) {
    for (const auto& [name, value] : headers->Fields()) {
      std::string lower = ToLowerAscii(name);
      if (IsDroppedResponseField(lower)) continue;
      names.push_back(std::move(lower));
      fields.push_back(MakeNv(names.back(), value));
    }
  }
  if (!bodyless) fields.push_back(MakeNv("content-length", lengthText));

  const bool sendBody = !stream.head && stream.ResponseSize() > 0;
  // A file that is not sent is not kept open until the stream ends.
  if (!sendBody) stream.responseFile.reset();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Http2SessionCallbacks::ReadBody;
  // nghttp2 copies names and values here.
  const int result =
      nghttp2_submit_response(session_.get(), streamId, fields.data(), fields.size(), sendBody ? &provider : nullptr);
  if (result != 0) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
}

// The body goes from the stream's answer straight into the bytes to send (SendBody), not
// through the library's frame buffer first: one copy of every answer byte fewer. A file is read
// there too, one frame at a time, only when flow control lets the frame go; nghttp2 does not ask
// for a stream whose window is shut.
long Http2Session::ReadBody(std::int32_t, Stream& stream, std::uint8_t*, std::size_t length, std::uint32_t* flags) {
  const std::uint64_t size = stream.ResponseSize();
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - stream.responseOffset));
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream.responseOffset + count == size) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<long>(count);
}

int Http2Session::SendBody(Stream& stream, const std::uint8_t* frameHeader, std::size_t length,
                           std::size_t padding) {
  // Called only from within Send, for the length that ReadBody gave.
  if (sendTarget_ == nullptr || length > stream.ResponseSize() - stream.responseOffset) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  constexpr std::size_t kFrameHeaderSize = 9;
  std::string& out = *sendTarget_;
  const std::size_t frameStart = out.size();
  out.append(reinterpret_cast<const char*>(frameHeader), kFrameHeaderSize);
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  if (stream.responseFile) {
    const std::size_t dataStart = out.size();
    out.resize(dataStart + length);
    if (stream.responseFile->ReadAt(stream.responseOffset, out.data() + dataStart, length) < length) {
      // The file shrank: the announced length cannot be kept, so the stream is reset (nghttp2
      // sends RST_STREAM) and the frame begun here is taken back.
      out.resize(frameStart);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  } else {
    out.append(stream.ResponseBody().substr(static_cast<std::size_t>(stream.responseOffset), length));
  }
  if (padding > 1) out.append(padding - 1, '\0');
  stream.responseOffset += length;
  ++bodyFramesSent_;
  answerBytesSent_ += length;
  lastStreamActivity_ = Clock::now();
  return 0;
}

int Http2Session::OnFrameSent(std::uint8_t type, std::uint8_t flags, std::int32_t streamId) {
  if ((type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) || (flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = Find(streamId);
  // An answer given before the request ended (431, 413): the rest of the upload is not wanted.
  if (stream != nullptr && !stream->requestDone &&
      nghttp2_session_get_stream_remote_close(session_.get(), streamId) == 0) {
    stream->reset = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Session::OnStreamClosed(std::int32_t streamId) {
  if (Stream* stream = Find(streamId); stream != nullptr && stream->upload) {
    stream->upload->Fail(400, std::string(kBodyCutOff));
  }
  streams_.erase(streamId);
  lastStreamActivity_ = Clock::now();
  return 0;
}

bool Http2Session::AwaitsOnlyThePeer() const {
  if (unanswered_ > 0 || !ready_.empty()) return false;
  return std::all_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->answered || entry.second->reset; });
}

bool Http2Session::TakesAnswersTooSlowly(Clock::time_point now) {
  const bool waiting = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    const Stream& stream = *entry.second;
    return stream.answered && !stream.reset && !stream.head && stream.responseOffset < stream.ResponseSize();
  });
  if (!waiting || limits_.minDataRate <= 0) {
    answersWaitingSince_.reset();
    return false;
  }
  if (!answersWaitingSince_) {
    answersWaitingSince_ = now;
    answerBytesSentBefore_ = answerBytesSent_;
    return false;
  }
  const auto late = now - *answersWaitingSince_ - limits_.minDataRateGracePeriod;
  if (late <= Clock::duration::zero()) return false;
  const double owed = limits_.minDataRate * std::chrono::duration<double>(late).count();
  return static_cast<double>(answerBytesSent_ - answerBytesSentBefore_) < owed;
}

bool Http2Session::ResetSlowUploads(Clock::time_point now) {
  if (limits_.minDataRate <= 0) return false;
  bool any = false;
  for (auto& [streamId, stream] : streams_) {
    if (!stream->headersDone || stream->requestDone || stream->answered || stream->reset) continue;
    const auto elapsed = now - stream->bodyStart;
    if (elapsed <= limits_.minDataRateGracePeriod) continue;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(stream->bodyReceived) >= limits_.minDataRate * seconds) continue;
    stream->reset = true;
    if (stream->upload) stream->upload->Fail(408, std::string(kBodyTooSlow));
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    any = true;
  }
  return any;
}

}  // namespace VantorServer::Http
