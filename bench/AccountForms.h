// What the game clients of bench/ (bench_GameClient, bench_SoakClient) share of the account
// API: form fields encoded for a request body, and members read from the flat JSON answers of
// "/login" and "/register".
#pragma once

#include <cctype>
#include <string>

namespace VantorServer::Bench {

inline std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return encoded;
}

// The value of a member of an account answer: a number, or the text of a quoted value; empty
// when the answer has no such member.
inline std::string JsonMember(const std::string& json, const std::string& name) {
  const std::string marker = "\"" + name + "\":";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  std::size_t begin = at + marker.size();
  if (begin < json.size() && json[begin] == '"') {
    ++begin;
    return json.substr(begin, json.find('"', begin) - begin);
  }
  return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

}  // namespace VantorServer::Bench
