// The server side of one HTTP/2 connection without any I/O: an nghttp2 session that takes the
// bytes read from the peer, gathers each stream into an HttpRequest and yields the bytes to send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/HttpLimits.h"
#include "http/HttpMessage.h"

struct nghttp2_session;

namespace VantorServer::Http {

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // The body of a stream as it arrives: filled by the session, taken by the request's handler
  // when its route reads it. Both on the connection's one executor.
  struct Upload {
    std::string received;   // what arrived so far
    bool complete = false;  // the stream's END_STREAM came
    // Refused (413: beyond the limit, 408: too slow) or never to be whole (400: the stream or
    // the connection ended first); nothing more is kept then.
    int failureStatus = 0;
    std::string failureText;
    // Called when any of the above changes; the handler's wake-up.
    std::function<void()> changed;

    void Fail(int status, std::string text);
  };

  // A stream whose request head has arrived. Every one must be answered through
  // SubmitResponse, also when its stream has been reset meanwhile.
  struct ReadyRequest {
    std::int32_t streamId = 0;
    HttpRequest request;
    // None when the request has no body (its head ended the stream).
    std::shared_ptr<Upload> upload;
  };

  // Why the session ended the connection on its own, for the log.
  enum class Failure { None, BadPreface, ProtocolError, Flood, Internal };

  explicit Http2Session(const HttpLimits& limits);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the peer. False when the connection must end; a GOAWAY may then
  // still be waiting in Send.
  bool Receive(std::string_view bytes);
  // Appends what the session wants to send to `out` until it holds at least `limit` bytes or
  // the session has nothing more.
  void Send(std::string& out, std::size_t limit);
  bool WantRead() const;
  bool WantWrite() const;

  // The requests whose head came with the last Receive calls, in the order they came.
  std::vector<ReadyRequest> TakeReadyRequests();
  // Dropped when the stream is gone (the client reset it, or the connection ended).
  void SubmitResponse(std::int32_t streamId, HttpResponse response);
  // GOAWAY naming the last stream taken: no new streams, those taken run on.
  void SubmitShutdown();
  // GOAWAY with that error code; the session wants nothing more once it has been sent.
  void Terminate(std::uint32_t errorCode);
  // The connection ends: every body still awaited will never be whole.
  void AbandonUploads();

  // What the time limits of the connection look at.
  bool Idle() const { return streams_.empty() && unanswered_ == 0; }
  // Nothing left for our side to do: no request is being handled and every open stream has its
  // answer, waiting only for the peer to take the rest of it (flow control) or to end its side.
  bool AwaitsOnlyThePeer() const;
  // A stream opened or closed, or a DATA frame of an answer went out.
  Clock::time_point LastStreamActivity() const { return lastStreamActivity_; }
  std::optional<Clock::time_point> HeadersPendingSince() const { return headersPendingSince_; }
  // Resets the streams whose body arrives more slowly than the limits allow; true when any was.
  bool ResetSlowUploads(Clock::time_point now);
  // Whether the peer takes the answers waiting for it more slowly than the minimum data rate
  // allows, after the grace period; measured over the time that any answer's body waits.
  // Called now and then, it notes when such a time begins.
  bool TakesAnswersTooSlowly(Clock::time_point now);

  Failure LastFailure() const { return failure_; }
  // Whether the connection ends because of the peer: a failure here, or a GOAWAY with an error
  // that nghttp2 sent on its own; FailureText then says why.
  bool EndedWithError() const { return failure_ != Failure::None || goawayErrorSent_; }
  std::string_view FailureText() const { return failureText_; }

 private:
  struct Stream;
  struct FloodCounter {
    Clock::time_point windowStart{};
    std::uint32_t count = 0;
  };
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  // nghttp2's callbacks, each forwarding to the member of the same name.
  friend struct Http2SessionCallbacks;
  int OnBeginHeaders(std::int32_t streamId, bool request);
  int OnHeader(std::int32_t streamId, std::string_view name, std::string_view value);
  int OnDataChunk(std::int32_t streamId, std::string_view data);
  int OnFrameReceived(std::uint8_t type, std::uint8_t flags, std::int32_t streamId, bool requestHeaders);
  int OnFrameSent(std::uint8_t type, std::uint8_t flags, std::int32_t streamId);
  int OnStreamClosed(std::int32_t streamId);
  long ReadBody(std::int32_t streamId, Stream& stream, std::uint8_t* buffer, std::size_t length,
                std::uint32_t* flags);
  int SendBody(Stream& stream, const std::uint8_t* frameHeader, std::size_t length, std::size_t padding);

  void SubmitSettings();
  void HeadersComplete(std::int32_t streamId, Stream& stream, bool endStream);
  void RequestComplete(std::int32_t streamId, Stream& stream);
  void Refuse(std::int32_t streamId, Stream& stream, int status);
  void SubmitHeadersAndBody(std::int32_t streamId, Stream& stream, int status, const HttpHeaders* headers);
  bool CountFlood(FloodCounter& counter, std::uint32_t limit, const char* what);
  void Fail(Failure failure, std::string text);
  Stream* Find(std::int32_t streamId);

  HttpLimits limits_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<ReadyRequest> ready_;
  std::size_t unanswered_ = 0;  // handed out by TakeReadyRequests, not yet answered
  Clock::time_point lastStreamActivity_;
  std::optional<Clock::time_point> headersPendingSince_;
  FloodCounter resets_;
  FloodCounter pings_;
  FloodCounter settings_;
  Failure failure_ = Failure::None;
  bool goawayErrorSent_ = false;
  std::string failureText_;
  // Where SendBody puts a DATA frame: the `out` of the running Send call.
  std::string* sendTarget_ = nullptr;
  std::size_t bodyFramesSent_ = 0;
  std::uint64_t answerBytesSent_ = 0;
  // Since when answers have been waiting, and answerBytesSent_ then.
  std::optional<Clock::time_point> answersWaitingSince_;
  std::uint64_t answerBytesSentBefore_ = 0;
};

}  // namespace VantorServer::Http
