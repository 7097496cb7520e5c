#include "api/ApiConsole.h"

#include "host/logging/ConsoleLogProcessor.h"

namespace VantorServer::Api {

namespace {

// The handlers' lines go to standard output through a writer thread of their own, as the
// console log's do: a request never waits on a slow terminal or pipe (unless the writer has
// fallen a whole queue behind), and a closed standard output is no failure of the request.
ConsoleLogProcessor& StandardOutput() {
  static ConsoleLogProcessor processor;
  return processor;
}

}  // namespace

ApiConsole::ApiConsole()
    : sink_([](std::string_view line) {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        StandardOutput().Enqueue(std::move(whole));
      }) {}

}  // namespace VantorServer::Api
