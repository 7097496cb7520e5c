// Where the route handlers write their lines: the console only, never the log. Each line is
// written whole in one call, so that lines of requests running at the same time never mix.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace VantorServer::Api {

class ApiConsole {
 public:
  // Receives a whole line without its line break.
  using Sink = std::function<void(std::string_view line)>;

  // Standard output.
  ApiConsole();
  explicit ApiConsole(Sink sink) : sink_(std::move(sink)) {}

  void WriteLine(std::string_view line) const { sink_(line); }

  // The pieces of a console line: an absent text adds nothing, a boolean is "True" or "False".
  static std::string_view Text(const std::optional<std::string>& text) { return text ? *text : std::string_view(); }
  static std::string_view Text(bool value) { return value ? "True" : "False"; }

 private:
  Sink sink_;
};

}  // namespace VantorServer::Api
