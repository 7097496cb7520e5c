// The HTTP/1.1 connection over a stream held in memory: the first input byte picks how the
// rest arrives in reads. Whatever the peer sends, the connection ends (the stream ends after
// the input), answers only with status lines, and hands the dispatcher only requests whose
// target, method and header fields are well formed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/Http1Connection.h"
#include "http/RequestBodyException.h"

using namespace VantorServer;
namespace asio = boost::asio;

namespace {

class MemoryStream final : public Http::HttpStream {
 public:
  MemoryStream(asio::io_context& context, std::string_view input, unsigned seed, std::string& output)
      : socket_(context), input_(input), seed_(seed), output_(output) {}

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (closed_) co_return std::tuple{asio::error::make_error_code(asio::error::bad_descriptor), std::size_t{0}};
    if (input_.empty()) co_return std::tuple{asio::error::make_error_code(asio::error::eof), std::size_t{0}};
    const std::size_t piece = 1 + (seed_ * 13 + reads_++ * 7) % (seed_ % 128 + 1);
    const std::size_t size = std::min({piece, input_.size(), buffer.size()});
    std::copy_n(input_.data(), size, static_cast<char*>(buffer.data()));
    input_.remove_prefix(size);
    co_return std::tuple{boost::system::error_code(), size};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer first, asio::const_buffer second) override {
    if (closed_) co_return asio::error::make_error_code(asio::error::bad_descriptor);
    output_.append(static_cast<const char*>(first.data()), first.size());
    output_.append(static_cast<const char*>(second.data()), second.size());
    co_return boost::system::error_code();
  }
  asio::awaitable<void> ShutdownSend() override { co_return; }
  void Cancel() override {}
  void Close() override { closed_ = true; }
  bool Secure() const override { return false; }
  asio::ip::tcp::socket& Socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string_view input_;
  unsigned seed_;
  std::size_t reads_ = 0;
  std::string& output_;
  bool closed_ = false;
};

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

asio::awaitable<Http::HttpResponse> Dispatch(Http::HttpRequest& request) {
  Fuzz::Check(!request.method.empty() && !HasLineBreak(request.method), "the method is a token");
  Fuzz::Check(request.path.starts_with('/') || request.path == "*", "the path is in origin form or *");
  Fuzz::Check(!HasLineBreak(request.path) && !HasLineBreak(request.query), "the target holds no line break");
  for (const auto& [name, value] : request.headers.Fields()) {
    Fuzz::Check(!name.empty() && !HasLineBreak(name) && !HasLineBreak(value), "header fields hold no line break");
  }
  Http::HttpResponse response;
  // Half the routes read the body, half leave it for the connection to read away or close on.
  if (request.path.size() % 2 == 0) {
    try {
      co_await Http::ReadBody(request);
    } catch (const Http::RequestBodyException& refusal) {
      response.status = refusal.Status();
    }
  }
  response.body = std::to_string(request.body.size());
  co_return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context context;
  std::string output;
  Http::Http1ConnectionOptions options;
  // Small limits, so that short inputs reach them.
  options.limits.maxRequestHeadersTotalSize = 2048;
  options.limits.maxRequestBodySize = 4096;
  options.dispatcher = &Dispatch;
  // Part of the input may have been read before the connection starts (by the protocol sniffing).
  const std::size_t early = (seed & 1) ? std::min<std::size_t>(input.size(), 24) : 0;
  auto connection = std::make_shared<Http::Http1Connection>(
      std::make_unique<MemoryStream>(context, input.substr(early), seed >> 1, output), std::string(input.substr(0, early)),
      std::move(options));
  bool ended = false;
  asio::co_spawn(context, connection->Run(), [&](std::exception_ptr failure) {
    Fuzz::Check(!failure, "the connection never throws for what the peer sends");
    ended = true;
    connection.reset();  // its deadline timer goes with it
  });
  context.run();
  Fuzz::Check(ended, "the connection ends when its stream does");
  Fuzz::Check(output.empty() || output.starts_with("HTTP/1.1 "), "every answer starts with a status line");
  return 0;
}
