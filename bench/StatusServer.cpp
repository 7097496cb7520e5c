// Load target of bench/status-load.sh: the status server as the program sets it up (its
// listener, a client per connection from the container, the user count read from Redis for
// every answer) and, on the same worker pool, the accept-write-close anchor of the same stack.
// The log threshold is the production one with no provider: the servers' work is measured,
// not the console's. Runs until SIGINT or SIGTERM.
// Usage: bench_StatusServer <redis host:port> <status port> <anchor port>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AnchorServers.h"
#include "Program.h"
#include "host/Host.h"
#include "servers/StatusListener.h"
#include "support/FixedConfiguration.h"

int main(int argc, char** argv) {
  using namespace VantorServer;
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <redis host:port> <status port> <anchor port>\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Program::Config = std::make_shared<Testing::FixedConfiguration>(std::vector<std::pair<std::string, std::string>>{
      {"ConnectionStrings:redis", argv[1]},
      {"StatusServerIPAddress", "127.0.0.1"},
      {"StatusServerPort", argv[2]},
  });
  HostBuilder builder({});
  builder.AddConfiguration(Program::Config);
  builder.Logging().ClearProviders();
  Program::SetupDependencyInjections(builder);
  std::unique_ptr<Host> host = builder.Build();
  auto status = host->Services().GetRequiredService<StatusListener>();
  status->Start();
  for (int i = 0; i < 500 && !status->LocalEndPoint(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!status->LocalEndPoint()) {
    std::cerr << "the status server did not listen\n";
    return 1;
  }
  Bench::AcceptWriteCloseServer anchor(host->Workers(), static_cast<std::uint16_t>(std::atoi(argv[3])));
  std::cout << "listening with " << host->Workers().Size() << " threads" << std::endl;
  host->Run();
  return 0;
}
