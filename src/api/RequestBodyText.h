// Turns a request body into text the way the JSON routes read it: a byte-order mark picks
// UTF-8, UTF-16 or UTF-32 of its byte order (UTF-8 without one), and every byte sequence that
// is not valid in that encoding becomes U+FFFD. The result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace VantorServer::Api {

class RequestBodyText {
 public:
  static std::string Decode(std::string_view bytes);
  // The same text, without a copy when there is nothing to change: the bytes themselves when
  // they are ASCII (no mark, nothing to replace), else Decode's result kept in `storage`.
  static std::string_view Decode(std::string_view bytes, std::string& storage);

  // UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
  static std::string FromUtf8(std::string_view bytes);
};

}  // namespace VantorServer::Api
