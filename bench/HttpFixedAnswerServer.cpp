// Load target for the HTTP/1.1 benchmark (bench/README.md): our server with one route that
// gives a fixed 45-byte JSON answer, the same bytes as the nginx anchor's "return 200".
// Usage: bench_HttpFixedAnswerServer <port> [tls-port pfx-file password]
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "host/WorkerPool.h"
#include "http/HttpRouter.h"
#include "http/HttpServer.h"

int main(int argc, char** argv) {
  using namespace VantorServer;
  if (argc != 2 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " <port> [tls-port pfx-file password]\n";
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the pool's threads inherit the mask
  signal(SIGPIPE, SIG_IGN);

  WorkerPool pool;
  Http::HttpRouter router;
  router.Map("GET", "/", [](Http::HttpRequest&) -> boost::asio::awaitable<Http::HttpResponse> {
    Http::HttpResponse response;
    response.headers.Add("Content-Type", "application/json");
    response.body = R"({"return_code":0,"return_msg":"ok","data":12})";
    co_return response;
  });
  Http::HttpServerOptions options;
  Http::HttpEndpoint plain;
  plain.address = {boost::asio::ip::address_v4::any(), static_cast<unsigned short>(std::atoi(argv[1]))};
  options.endpoints.push_back(plain);
  if (argc == 5) {
    Http::HttpEndpoint tls = plain;
    tls.address.port(static_cast<unsigned short>(std::atoi(argv[2])));
    tls.tls = true;
    tls.certificateFile = argv[3];
    tls.certificatePassword = std::string(argv[4]);
    options.endpoints.push_back(tls);
  }
  options.dispatcher = router.Dispatcher();
  Http::HttpServer server(pool, std::move(options));
  server.Start();
  std::cout << "listening with " << pool.Size() << " threads" << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  pool.Stop();
  return 0;
}
