#include "host/Exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/SystemErrors.h"

namespace VantorServer {
namespace Sample {

class WidgetException : public Exception {
 public:
  using Exception::Exception;
};

// Exported and not inlined, so that the frame shows up by name (tests link with -rdynamic).
[[gnu::noinline]] void ThrowWidgetFailure() { throw WidgetException("widget broke"); }

// A constructor that fails is part of the trace; only exception constructors are left out.
struct Gadget {
  [[gnu::noinline]] Gadget() { throw Exception("gadget broke"); }
};

}  // namespace Sample
namespace {

[[gnu::noinline]] void ThrowFromHiddenFunction() { throw Exception("hidden"); }

TEST(ExceptionTest, TypeNameIsTheDottedFullName) {
  EXPECT_EQ(ExceptionTypeName(Exception("x")), "VantorServer.Exception");
  EXPECT_EQ(ExceptionTypeName(Sample::WidgetException("x")), "VantorServer.Sample.WidgetException");
  EXPECT_EQ(ExceptionTypeName(std::runtime_error("x")), "std.runtime_error");
  EXPECT_EQ(ExceptionTypeName(std::invalid_argument("x")), "std.invalid_argument");
  const std::exception& base = Sample::WidgetException("x");
  EXPECT_EQ(ExceptionTypeName(base), "VantorServer.Sample.WidgetException");  // the dynamic type
}

TEST(ExceptionTest, StackTraceStartsAtTheRaisingFunction) {
  try {
    Sample::ThrowWidgetFailure();
    FAIL();
  } catch (const Exception& e) {
    const std::string trace = e.StackTrace();
    ASSERT_FALSE(trace.empty());
    // The first frame is the function that raised, not the exception's constructors.
    EXPECT_EQ(trace.rfind("   at VantorServer.Sample.ThrowWidgetFailure()\n", 0), 0u) << trace;
    EXPECT_EQ(trace.find("WidgetException::WidgetException"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("WidgetException.WidgetException"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n   at "), std::string::npos) << trace;
    EXPECT_NE(trace.back(), '\n');
    EXPECT_EQ(ExceptionStackTrace(e), trace);
  }
  EXPECT_EQ(ExceptionStackTrace(std::runtime_error("plain")), "");
}

TEST(ExceptionTest, FailingConstructorStaysInTheTrace) {
  try {
    Sample::Gadget gadget;
    FAIL();
  } catch (const Exception& e) {
    const std::string trace = e.StackTrace();
    EXPECT_EQ(trace.rfind("   at VantorServer.Sample.Gadget.Gadget()\n", 0), 0u) << trace;
  }
}

TEST(ExceptionTest, FunctionsWithoutExportedNameShowModuleAndOffset) {
  try {
    ThrowFromHiddenFunction();
    FAIL();
  } catch (const Exception& e) {
    const std::string trace = e.StackTrace();
    // The hidden function's own frame comes first, located by module and offset.
    const std::string first = trace.substr(0, trace.find('\n'));
    EXPECT_EQ(first.rfind("   at ", 0), 0u) << trace;
    EXPECT_NE(first.find("ExceptionTest+0x"), std::string::npos) << trace;
  }
}

TEST(ExceptionTest, FullTextHasTypeMessageInnerAndTrace) {
  EXPECT_EQ(ExceptionFullText(std::runtime_error("plain")), "std.runtime_error: plain");
  EXPECT_EQ(ExceptionFullText(std::runtime_error("")), "std.runtime_error");

  try {
    try {
      throw std::invalid_argument("bad port");
    } catch (...) {
      throw Exception("Failed to convert", std::current_exception());
    }
  } catch (const Exception& e) {
    const std::string text = ExceptionFullText(e);
    const std::string head =
        "VantorServer.Exception: Failed to convert ---> std.invalid_argument: bad port\n"
        "   --- End of inner exception stack trace ---\n   at ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(head.size() - 6), e.StackTrace());
  }
}

TEST(ExceptionTest, NestedStandardExceptionsCountAsInner) {
  try {
    try {
      throw std::out_of_range("index 9");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("lookup failed"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(ExceptionFullText(e),
              "std._Nested_exception<std.runtime_error>: lookup failed ---> std.out_of_range: index 9\n"
              "   --- End of inner exception stack trace ---");
  }
}

// The library's what() names its own header, line and function; the texts that logs, the
// crash report and standard error show carry the error's own message only, also as an inner
// exception.
TEST(ExceptionTest, SystemErrorsShowTheirMessageWithoutTheLibrarysSourceLocation) {
  const boost::system::system_error failure = Testing::BindToBusyPortFailure();
  ASSERT_NE(std::string(failure.what()).find(" at "), std::string::npos) << failure.what();
  EXPECT_EQ(ExceptionMessage(failure), "Address already in use");
  EXPECT_EQ(ExceptionFullText(failure), "boost.system.system_error: Address already in use");
  const std::string outer = ExceptionFullText(Exception("Listening failed", std::make_exception_ptr(failure)));
  EXPECT_NE(outer.find(" ---> boost.system.system_error: Address already in use\n   --- End of inner"),
            std::string::npos)
      << outer;
  EXPECT_EQ(outer.find(".hpp"), std::string::npos) << outer;
  EXPECT_EQ(ExceptionMessage(std::runtime_error("plain")), "plain");
}

TEST(ExceptionTest, CopiesShareTheCapturedTrace) {
  const Exception original("copied");
  const Exception copy = original;  // what throw by value does
  EXPECT_EQ(copy.StackTrace(), original.StackTrace());
  EXPECT_STREQ(copy.what(), "copied");
}

}  // namespace
}  // namespace VantorServer
