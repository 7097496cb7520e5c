// The remembered form of a command text: a hit must give exactly what preparing the text
// afresh gives, so everything the outcome depends on (the text, the parameters' names and
// their order, the user-variable flag) has to tell entries apart.
#include <gtest/gtest.h>

#include "data/mysql/MySqlCommandText.h"
#include "data/mysql/MySqlException.h"
#include "data/Statements.h"

namespace VantorServer {
namespace {

void ExpectSame(const std::vector<MySqlCommandText::Statement>& expected,
                const std::vector<MySqlCommandText::Statement>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].Sql, expected[i].Sql);
    EXPECT_EQ(actual[i].ParameterIndexes, expected[i].ParameterIndexes);
  }
}

TEST(MySqlCommandTextCacheTest, AHitGivesWhatPreparingAfreshGives) {
  MySqlParameters key;
  key.AddUInt64("accountUid", 1).AddText("authKey", "k").AddDateTime("expires", {});
  const auto first = MySqlCommandText::PrepareCached(Statements::kSetAuthKey, key, false);
  const auto again = MySqlCommandText::PrepareCached(Statements::kSetAuthKey, key, false);
  EXPECT_EQ(first.get(), again.get());
  ExpectSame(MySqlCommandText::Prepare(Statements::kSetAuthKey, key, false), *again);
}

TEST(MySqlCommandTextCacheTest, ParameterOrderAndNamesAreOwnEntries) {
  const std::string text = "SELECT @a, @b, @c";
  MySqlParameters abc, cba, ab;
  abc.AddInt64("a", 1).AddInt64("b", 2).AddInt64("c", 3);
  cba.AddInt64("c", 3).AddInt64("b", 2).AddInt64("a", 1);
  ab.AddInt64("a", 1).AddInt64("b", 2);
  EXPECT_EQ(MySqlCommandText::PrepareCached(text, abc, true)->front().ParameterIndexes, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(MySqlCommandText::PrepareCached(text, cba, true)->front().ParameterIndexes, (std::vector<int>{2, 1, 0}));
  // With @c no parameter it stays a session variable, as written.
  const auto partial = MySqlCommandText::PrepareCached(text, ab, true);
  EXPECT_EQ(partial->front().Sql, "SELECT ?, ?, @c");
  EXPECT_EQ(partial->front().ParameterIndexes, (std::vector<int>{0, 1}));
}

TEST(MySqlCommandTextCacheTest, TheUserVariableFlagAndFailuresAreNeverServedFromAnotherEntry) {
  const std::string text = "SELECT @name, @session";
  MySqlParameters name;
  name.AddText("name", "x");
  // A refusal is not remembered as anything: it throws every time.
  EXPECT_THROW(MySqlCommandText::PrepareCached(text, name, false), MySqlException);
  EXPECT_EQ(MySqlCommandText::PrepareCached(text, name, true)->front().Sql, "SELECT ?, @session");
  EXPECT_THROW(MySqlCommandText::PrepareCached(text, name, false), MySqlException);
}

TEST(MySqlCommandTextCacheTest, MoreTextsThanItKeepsStillPrepareCorrectly) {
  MySqlParameters value;
  value.AddInt64("v", 1);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      const std::string text = "SELECT @v + " + std::to_string(i);
      const auto statements = MySqlCommandText::PrepareCached(text, value, false);
      ASSERT_EQ(statements->size(), 1u);
      EXPECT_EQ(statements->front().Sql, "SELECT ? + " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace VantorServer
