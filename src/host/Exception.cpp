#include "host/Exception.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <boost/system/system_error.hpp>

namespace VantorServer {
namespace {

constexpr int kMaxFrames = 64;

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// C++ spelling to the dotted form that logs and crash reports use; the library's ABI tags
// say nothing to a reader.
std::string Dotted(std::string name) {
  ReplaceAll(name, "[abi:cxx11]", "");
  ReplaceAll(name, "__cxx11::", "");
  ReplaceAll(name, "::", ".");
  return name;
}

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]"; the symbol is missing for
// functions that are not exported.
struct Frame {
  std::string Function;  // demangled, empty when unknown
  std::string Location;  // "module+0xoff" for frames without a name
};

Frame ParseFrame(const char* line) {
  Frame frame;
  const char* open = std::strchr(line, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  const char* close = open ? std::strchr(open, ')') : nullptr;
  if (open && plus && close && plus < close && plus > open + 1) {
    frame.Function = Demangle(std::string(open + 1, plus).c_str());
  } else if (open && close) {
    frame.Location = std::string(line, open) + std::string(open + 1, close);
  } else {
    frame.Location = line;
  }
  return frame;
}

// Constructors of the exception classes themselves are where the frames were taken, not
// where the failure happened: "A::FooException::FooException(...)". Other constructors stay,
// as a constructor may well be what failed.
bool IsExceptionConstructor(const std::string& function) {
  const std::string name = function.substr(0, function.find('('));
  const std::size_t last = name.rfind("::");
  if (last == std::string::npos || last == 0) return false;
  const std::size_t previous = name.rfind("::", last - 1);
  const std::string owner =
      previous == std::string::npos ? name.substr(0, last) : name.substr(previous + 2, last - previous - 2);
  return name.substr(last + 2) == owner && owner.ends_with("Exception");
}

[[gnu::noinline]] std::shared_ptr<const std::vector<void*>> CaptureFrames() noexcept {
  try {
    void* buffer[kMaxFrames];
    const int count = backtrace(buffer, kMaxFrames);
    return std::make_shared<const std::vector<void*>>(buffer, buffer + count);
  } catch (...) {
    return nullptr;  // out of memory while already failing: no trace rather than a second failure
  }
}

std::string FormatFrames(const std::vector<void*>& frames) {
  if (frames.empty()) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), static_cast<int>(frames.size())),
                                                       &std::free);
  if (!symbols) return {};
  std::vector<Frame> parsed;
  parsed.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) parsed.push_back(ParseFrame(symbols.get()[i]));

  // Frame 0 is the capture itself. Up to the raising function come the exception
  // constructors and whatever unnamed helpers the build put around them; the trace starts
  // after the last of those constructors.
  std::size_t start = 1;
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    if (parsed[i].Function.empty()) continue;
    if (!IsExceptionConstructor(parsed[i].Function)) break;
    start = i + 1;
  }
  // Functions that are not exported (static, anonymous namespace) have no name here and
  // print as "module+0xoffset", which addr2line resolves.
  std::string text;
  for (std::size_t i = start; i < parsed.size(); ++i) {
    const Frame& frame = parsed[i];
    if (!text.empty()) text += '\n';
    text += "   at ";
    text += frame.Function.empty() ? frame.Location : Dotted(frame.Function);
    // Frames below main belong to the C runtime.
    if (frame.Function == "main") break;
  }
  return text;
}

std::exception_ptr InnerOf(const std::exception& exception) {
  if (const auto* own = dynamic_cast<const Exception*>(&exception)) {
    if (own->InnerException()) return own->InnerException();
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&exception)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

}  // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message), frames_(CaptureFrames()) {}

Exception::Exception(const std::string& message, std::exception_ptr inner)
    : std::runtime_error(message), frames_(CaptureFrames()), inner_(std::move(inner)) {}

std::string Exception::StackTrace() const { return frames_ ? FormatFrames(*frames_) : std::string(); }

std::string ExceptionMessage(const std::exception& exception) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&exception)) {
    return system->code().message();
  }
  return exception.what();
}

std::string ExceptionTypeName(const std::exception& exception) { return Dotted(Demangle(typeid(exception).name())); }

std::string ExceptionStackTrace(const std::exception& exception) {
  if (const auto* own = dynamic_cast<const Exception*>(&exception)) return own->StackTrace();
  return {};
}

std::string ExceptionFullText(const std::exception& exception) {
  std::string text = ExceptionTypeName(exception);
  const std::string message = ExceptionMessage(exception);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  if (std::exception_ptr inner = InnerOf(exception)) {
    text += " ---> ";
    text += ExceptionFullText(inner);
    text += "\n   --- End of inner exception stack trace ---";
  }
  const std::string trace = ExceptionStackTrace(exception);
  if (!trace.empty()) {
    text += '\n';
    text += trace;
  }
  return text;
}

std::string ExceptionFullText(const std::exception_ptr& exception) {
  if (!exception) return {};
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return ExceptionFullText(e);
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace VantorServer
