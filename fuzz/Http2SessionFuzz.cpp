// The HTTP/2 session without I/O: the first input byte says whether the client preface is
// put before the rest and how the rest arrives in reads; every request that completes is
// answered at once, as the connection does. The session never throws and hands on only
// requests with a method and a path; once it has failed, it is fed nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/Http2Session.h"

using namespace VantorServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (seed & 1) input.insert(0, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

  Http::HttpLimits limits;
  limits.http2MaxStreamsPerConnection = 8;
  limits.maxRequestBodySize = 4096;
  Http::Http2Session session(limits);
  std::string out;
  session.Send(out, 1 << 16);

  std::string_view rest = input;
  std::size_t reads = 0;
  while (!rest.empty()) {
    const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + ((seed >> 1) * 11 + reads++ * 5) % ((seed >> 1) + 1));
    if (!session.Receive(rest.substr(0, piece))) break;
    rest.remove_prefix(piece);
    for (auto& ready : session.TakeReadyRequests()) {
      Fuzz::Check(!ready.request.method.empty(), "a request has a method");
      Fuzz::Check(ready.request.path.starts_with('/') || ready.request.path == "*" || ready.request.method == "CONNECT",
                  "a request has a path");
      Http::HttpResponse response;
      response.body = std::string(ready.upload ? ready.upload->received.size() % 97 : 0, 'x');
      session.SubmitResponse(ready.streamId, std::move(response));
    }
    out.clear();
    session.Send(out, 1 << 16);
  }
  out.clear();
  session.Send(out, 1 << 16);
  return 0;
}
