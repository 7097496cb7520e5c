// The category of a class's logger: the class's full name with "." between namespaces
// ("VantorServer.UserService"), taken from the compiler's own name of the type so that it
// cannot drift from the class when the class is renamed or moved.
#pragma once

#include <string>
#include <string_view>

namespace VantorServer {

namespace Detail {

template <class T>
constexpr std::string_view CompilerTypeName() {
  // g++ and clang write "... [with T = VantorServer::UserService]" or "... [T = ...]".
  std::string_view name = __PRETTY_FUNCTION__;
  auto start = name.find("T = ") + 4;
  auto end = name.find_first_of(";]", start);
  return name.substr(start, end - start);
}

}  // namespace Detail

template <class T>
std::string LogCategoryOf() {
  std::string category(Detail::CompilerTypeName<T>());
  for (std::size_t at = category.find("::"); at != std::string::npos; at = category.find("::", at + 1)) {
    category.replace(at, 2, ".");
  }
  return category;
}

}  // namespace VantorServer
