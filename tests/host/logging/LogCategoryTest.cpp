/*
 * Pins the category text that LogCategoryOf derives from a type: enclosing namespaces and class
 * name joined by dots, or the bare name in the global namespace.
 */
#include <gtest/gtest.h>

#include "host/logging/LogCategory.h"

namespace VantorServer {
class SomeService {};
namespace Inner {
struct Nested {};
}  // namespace Inner
}  // namespace VantorServer

struct TopLevel {};

namespace {

TEST(LogCategoryTest, IsTheFullClassNameWithDots) {
  EXPECT_EQ(VantorServer::LogCategoryOf<VantorServer::SomeService>(), "VantorServer.SomeService");
  EXPECT_EQ(VantorServer::LogCategoryOf<VantorServer::Inner::Nested>(), "VantorServer.Inner.Nested");
  EXPECT_EQ(VantorServer::LogCategoryOf<TopLevel>(), "TopLevel");
}

}  // namespace
