#pragma once
// Reads the quoted values of the connection strings (MySQL's "key=value;..." and Redis's
// "host:port,option=value,..."), which share one quoting rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VantorServer {

// `text[at]` is the opening quote (' or "). The value runs to the matching closing quote; a
// doubled quote inside stands for one quote character. On success `at` is just past the
// closing quote. Without a closing quote: nullopt, `at` unchanged.
std::optional<std::string> ReadQuotedValue(std::string_view text, std::size_t& at);

}  // namespace VantorServer
