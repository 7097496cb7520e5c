#include "api/ApiConsole.h"

#include <cstdio>

namespace VantorServer::Api {

ApiConsole::ApiConsole()
    : sink_([](std::string_view line) {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        // One call per line: the stream's lock keeps it whole. A closed standard output is
        // no failure of the request.
        std::fwrite(whole.data(), 1, whole.size(), stdout);
        std::fflush(stdout);
      }) {}

}  // namespace VantorServer::Api
