// The rule by which result columns meet record fields: both names are normalised and
// compared in full.
#pragma once

#include <string>
#include <string_view>

namespace VantorServer {

// Drops every underscore and every white-space character (ASCII and the Unicode white
// space of UTF-8 text) and lower-cases ASCII letters: "Account_UID " -> "accountuid".
// Bytes of other characters are kept as they are; field names are ASCII, so a column
// spelled with other letters never matches one.
std::string NormaliseColumnName(std::string_view name);

}  // namespace VantorServer
