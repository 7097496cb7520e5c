/*
 * Checks how a Redis configuration text is turned into end points and options, and how bad texts
 * are refused. The accepted texts are compared as whole objects, each expected one being a default
 * configuration with a few changes, while a separate test pins the defaults themselves. Refused
 * texts must throw ArgumentException, and only a part of the message is compared. Two further
 * tests look at the messages from the other side, with marker passwords that must not turn up in
 * them. The last one covers the way back from an end point to its text.
 */
#include "data/redis/RedisConfiguration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/ArgumentException.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using EndPoint = RedisConfiguration::EndPoint;

// One accepted text with what it must yield. The end points are given in full because a default
// configuration can't stand in for them: a text without any is refused.
struct ValidCase {
  const char* Text;
  std::vector<EndPoint> EndPoints;
  // Applied to a default configuration to give the expected one.
  void (*Adjust)(RedisConfiguration&);
};

// For rows that leave the options at their defaults. A real function spares the loop a test for
// null before it calls Adjust.
void Unchanged(RedisConfiguration&) {}

TEST(RedisConfigurationTest, ParsesEndPointsAndOptions) {
  // A missing port means 6379. A bare "::1" is taken whole as the host, so an IPv6 address needs
  // brackets before a port can follow. Empty items between commas are skipped, and option names
  // match without case. Of a repeated option the last one counts:
  // "abortConnect=0,abortConnect=TRUE" ends at true, the default. An empty password, quoted or
  // not, is the same as none.
  const ValidCase cases[] = {
      {"127.0.0.1:6379", {{"127.0.0.1", 6379}}, Unchanged},
      {"localhost", {{"localhost", 6379}}, Unchanged},
      {"redis.internal:7000", {{"redis.internal", 7000}}, Unchanged},
      {"[::1]:6380", {{"::1", 6380}}, Unchanged},
      {"[::1]", {{"::1", 6379}}, Unchanged},
      {"::1", {{"::1", 6379}}, Unchanged},
      {"a:1,b:2,[::1]:3", {{"a", 1}, {"b", 2}, {"::1", 3}}, Unchanged},
      {"  a:1 ,, b:65535 , ", {{"a", 1}, {"b", 65535}}, Unchanged},
      {"h:1,connectTimeout=250", {{"h", 1}}, [](RedisConfiguration& c) { c.ConnectTimeout = 250ms; }},
      {"h:1,syncTimeout=1", {{"h", 1}}, [](RedisConfiguration& c) { c.SyncTimeout = 1ms; }},
      {"h:1,CONNECTTIMEOUT = 7 , SyncTimeout=8",
       {{"h", 1}},
       [](RedisConfiguration& c) {
         c.ConnectTimeout = 7ms;
         c.SyncTimeout = 8ms;
       }},
      {"h:1,password=p=a ss", {{"h", 1}}, [](RedisConfiguration& c) { c.Password = "p=a ss"; }},
      {"h:1,user=app,password=secret",
       {{"h", 1}},
       [](RedisConfiguration& c) {
         c.User = "app";
         c.Password = "secret";
       }},
      {"h:1,password=", {{"h", 1}}, Unchanged},
      {"h:1,defaultDatabase=0", {{"h", 1}}, [](RedisConfiguration& c) { c.DefaultDatabase = 0; }},
      {"h:1,defaultDatabase=15", {{"h", 1}}, [](RedisConfiguration& c) { c.DefaultDatabase = 15; }},
      {"h:1,abortConnect=false", {{"h", 1}}, [](RedisConfiguration& c) { c.AbortConnect = false; }},
      {"h:1,abortConnect=No", {{"h", 1}}, [](RedisConfiguration& c) { c.AbortConnect = false; }},
      {"h:1,abortConnect=0,abortConnect=TRUE", {{"h", 1}}, Unchanged},
      {"h:1,keepAlive=0", {{"h", 1}}, [](RedisConfiguration& c) { c.KeepAlive = 0s; }},
      {"h:1,keepAlive=32767", {{"h", 1}}, [](RedisConfiguration& c) { c.KeepAlive = 32767s; }},
      // Options may come before the end points.
      {"syncTimeout=100,h", {{"h", 6379}}, [](RedisConfiguration& c) { c.SyncTimeout = 100ms; }},
      // Quoted values keep commas, blanks and the other quote; a doubled quote is one quote.
      {"h:1,password=\"se,cret\"", {{"h", 1}}, [](RedisConfiguration& c) { c.Password = "se,cret"; }},
      {"h:1,password='se,cret'", {{"h", 1}}, [](RedisConfiguration& c) { c.Password = "se,cret"; }},
      {"h:1, password = ' a,\"b '' ' , syncTimeout=9",
       {{"h", 1}},
       [](RedisConfiguration& c) {
         // Blanks outside the quotes are dropped and those inside are kept. The comma and the
         // double quote are plain text between single quotes, and the doubled '' becomes one, so
         // the value starts and ends with a blank.
         c.Password = " a,\"b ' ";
         c.SyncTimeout = 9ms;
       }},
      {"h:1,password=\"\"\"\"", {{"h", 1}}, [](RedisConfiguration& c) { c.Password = "\""; }},
      {"h:1,password=''", {{"h", 1}}, Unchanged},
      {"h:1,password=se\"cret", {{"h", 1}}, [](RedisConfiguration& c) { c.Password = "se\"cret"; }},
      {"password=\"x,y\",h:2", {{"h", 2}}, [](RedisConfiguration& c) { c.Password = "x,y"; }},
      {"h:1,user='a,b',password=p",
       {{"h", 1}},
       [](RedisConfiguration& c) {
         c.User = "a,b";
         c.Password = "p";
       }},
      {"h:1,syncTimeout=\"250\"", {{"h", 1}}, [](RedisConfiguration& c) { c.SyncTimeout = 250ms; }},
      // Known options may still follow an unquoted password.
      {"h:1,password=p,syncTimeout=3,", {{"h", 1}},
       [](RedisConfiguration& c) {
         c.Password = "p";
         c.SyncTimeout = 3ms;
       }},
  };
  for (const ValidCase& testCase : cases) {
    // Adds the text to a failure message, which would otherwise not tell which row it came from.
    SCOPED_TRACE(testCase.Text);
    RedisConfiguration expected;
    expected.EndPoints = testCase.EndPoints;
    // Runs on top of the defaults, and the comparison covers the whole object, so an option that
    // also changed another setting would fail.
    testCase.Adjust(expected);
    EXPECT_EQ(RedisConfiguration::Parse(testCase.Text), expected);
  }
}

// The table above takes its defaults from the class and would not notice a changed one, so they
// are written out here.
TEST(RedisConfigurationTest, DefaultsAreTheDocumentedOnes) {
  const RedisConfiguration configuration = RedisConfiguration::Parse("h");
  EXPECT_EQ(configuration.ConnectTimeout, 5000ms);
  EXPECT_EQ(configuration.SyncTimeout, 5000ms);
  EXPECT_TRUE(configuration.AbortConnect);
  EXPECT_EQ(configuration.KeepAlive, 60s);
  EXPECT_FALSE(configuration.User);
  EXPECT_FALSE(configuration.Password);
  // Tests that the option is unset, which differs from 0: "defaultDatabase=0" in the table above
  // sets the value.
  EXPECT_FALSE(configuration.DefaultDatabase);
}

TEST(RedisConfigurationTest, RefusesBadTextsWithAMessageNamingTheItem) {
  // A bad end point is quoted in full, but a bad option value is not: the message names just the
  // option. Blanks are allowed around an item but not within an end point, so "h: 1" is refused.
  // The numbers are refused outside their range, as keepAlive is at 40000 while 32767 is accepted
  // above.
  const std::pair<const char*, const char*> cases[] = {
      {"", "names no end point"},
      {"  , ,", "names no end point"},
      {"connectTimeout=5", "names no end point"},
      {"h:1,ssl=true", "Unknown Redis option 'ssl'"},
      {"h:1,connectRetry=3", "Unknown Redis option 'connectRetry'"},
      {"h:1,=5", "option without a name"},
      {"h:0", "Invalid Redis end point 'h:0'"},
      {"h:65536", "Invalid Redis end point 'h:65536'"},
      {"h:", "Invalid Redis end point 'h:'"},
      {"h:-1", "Invalid Redis end point 'h:-1'"},
      {"h:12ab", "Invalid Redis end point 'h:12ab'"},
      {"h: 1", "Invalid Redis end point 'h: 1'"},
      {":6379", "Invalid Redis end point ':6379'"},
      {"[::1:6379", "Invalid Redis end point '[::1:6379'"},
      {"[::1]6379", "Invalid Redis end point '[::1]6379'"},
      {"[]:6379", "Invalid Redis end point '[]:6379'"},
      {"my host:6379", "Invalid Redis end point 'my host:6379'"},
      {"h:1,connectTimeout=0", "'connectTimeout'"},
      {"h:1,connectTimeout=-5", "'connectTimeout'"},
      {"h:1,connectTimeout=5s", "'connectTimeout'"},
      {"h:1,syncTimeout=", "'syncTimeout'"},
      {"h:1,syncTimeout=99999999999", "'syncTimeout'"},
      {"h:1,defaultDatabase=-1", "'defaultDatabase'"},
      {"h:1,abortConnect=maybe", "'abortConnect'"},
      {"h:1,keepAlive=40000", "'keepAlive'"},
      {"h:1,user=app", "'user' needs a 'password'"},
      {"h:1,syncTimeout='5", "'syncTimeout' has no closing quote"},
      {"h:1,user='a'b", "Unexpected text after the quoted value of the Redis option 'user'"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      RedisConfiguration::Parse(text);
      // Doesn't stop the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(message));
    }
  }
}

TEST(RedisConfigurationTest, ErrorsNeverShowThePassword) {
  try {
    // The fault lies in a later item, so a message that repeated the whole text would give the
    // password away.
    RedisConfiguration::Parse("h:1,password=hunter2,mystery=1");
    FAIL() << "accepted";
  } catch (const ArgumentException& e) {
    EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("hunter2")));
  }
}

// A comma in an unquoted password cuts it short; what follows is part of the secret and must
// neither appear in a message nor become an end point that connection errors would name.
TEST(RedisConfigurationTest, NoPartOfAPasswordReachesAMessage) {
  // The secret is split into two markers so that a leak of either half is caught. After an
  // unquoted password only known options with valid values may follow. That is why "kr1t:6379" is
  // refused although it has the form of an end point, and why "password=s3,kr1t,h:1" fails despite
  // the good end point at its end. An empty item, as in "s3,,kr1t", doesn't lift the rule. End
  // points therefore go before the password, or the password is quoted, as in
  // "password=\"x,y\",h:2" above.
  const char* texts[] = {
      "h:1,password=s3,kr1t",
      "h:1,password=s3,kr1t:6379",
      "h:1,password=s3,,kr1t",
      "h:1,password=s3,kr1t=1",
      "h:1,password=s3,=kr1t",
      "h:1,password=s3,syncTimeout=kr1t",
      "h:1,password=s3,abortConnect=kr1t",
      "password=s3,kr1t,h:1",
      "h:1,password=\"s3,kr1t",
      "h:1,password='s3'kr1t",
      "h:1,PASSWORD=s3,kr1t",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    try {
      RedisConfiguration::Parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentException& e) {
      // Both halves are checked for each text, since the part before the comma is as secret as the
      // part after it.
      EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("s3")));
      EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("kr1t")));
    }
  }
}

TEST(RedisConfigurationTest, EndPointTextBracketsIPv6) {
  EXPECT_EQ((EndPoint{"127.0.0.1", 6379}).ToString(), "127.0.0.1:6379");
  // Without brackets the port would read as one more group of the address. With them the text has
  // the form that Parse takes apart again into host and port.
  EXPECT_EQ((EndPoint{"::1", 7000}).ToString(), "[::1]:7000");
}

}  // namespace
}  // namespace VantorServer
