#include "api/ApiConsole.h"

#include "host/logging/ConsoleLogProcessor.h"

namespace VantorServer::Api {

namespace {

// The handlers' lines go to standard output through a writer thread of their own: a request
// never waits on a slow terminal or pipe (unless the writer has fallen far behind), and a
// closed standard output is no failure of the request.
ConsoleLogProcessor& StandardOutput() {
  static ConsoleLogProcessor writer;
  return writer;
}

}  // namespace

ApiConsole::ApiConsole()
    : sink_([](std::string_view line) { StandardOutput().EnqueueLine(line); }) {}

}  // namespace VantorServer::Api
