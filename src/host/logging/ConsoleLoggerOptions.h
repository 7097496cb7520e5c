// How the console log lays out its entries: the host's default multi-line form, or one line
// per entry with a timestamp, and whether the level is coloured.
#pragma once

#include <string>

namespace VantorServer {

enum class ConsoleColorBehavior {
  Default,  // coloured when standard output is a terminal that shows colours
  Enabled,
  Disabled,
};

struct ConsoleLoggerOptions {
  bool SingleLine = false;
  // Whether the open logging scopes of the entry's flow are written (LogScope.h).
  bool IncludeScopes = false;
  // A custom date format ("yyyy-MM-dd HH:mm:ss "); empty for no timestamp.
  std::string TimestampFormat;
  bool UseUtcTimestamp = false;
  ConsoleColorBehavior ColorBehavior = ConsoleColorBehavior::Default;
};

}  // namespace VantorServer
