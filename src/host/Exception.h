// The base of this system's own exceptions: it remembers the stack where it was raised and,
// optionally, the failure that caused it, so that the logs and the crash report can show both.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantorServer {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  // `inner` is the cause (usually std::current_exception() inside a catch block).
  Exception(const std::string& message, std::exception_ptr inner);

  // One frame a line, "   at Namespace.Function(...)", innermost first, no trailing newline.
  std::string StackTrace() const;
  const std::exception_ptr& InnerException() const { return inner_; }

 private:
  // Shared so that copying an exception (as throw does) never allocates and never throws;
  // the frames are turned into names only when someone asks for the text.
  std::shared_ptr<const std::vector<void*>> frames_;
  std::exception_ptr inner_;
};

// The message that logs, the crash report and standard error show: what() for most, and for
// a boost::system::system_error the error's own message ("Address already in use"), since its
// what() names the library's source file, line and function of where the error was raised.
std::string ExceptionMessage(const std::exception& exception);

// "Namespace.Name" of the dynamic type, e.g. "VantorServer.ConfigurationException", "std.runtime_error".
std::string ExceptionTypeName(const std::exception& exception);

// The stack trace captured by a VantorServer::Exception; empty for any other exception.
std::string ExceptionStackTrace(const std::exception& exception);

// The exception's full text: type name + ": " + ExceptionMessage, each inner exception as
// " ---> " + its full text + "\n   --- End of inner exception stack trace ---",
// then "\n" + the stack trace where there is one. Inner exceptions come from
// VantorServer::Exception and from std::nested_exception (std::throw_with_nested).
std::string ExceptionFullText(const std::exception& exception);

// The same for an exception_ptr of any kind; a non-std exception reads "Unknown exception".
std::string ExceptionFullText(const std::exception_ptr& exception);

}  // namespace VantorServer
