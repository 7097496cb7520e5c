// The text side of a command: batches cut at the top-level ";" and @name parameters turned
// into placeholders, without touching literals, comments or session variables.
#include <gtest/gtest.h>

#include "data/mysql/MySqlCommandText.h"
#include "data/mysql/MySqlException.h"
#include "data/Statements.h"

namespace VantorServer {
namespace {

using Pieces = std::vector<std::string>;

// A piece comes back without its ";" and without blanks at its ends, and a piece that holds
// nothing to run is dropped. So "SELECT 1; -- the end" gives one statement, since a comment alone
// is none, and ";;" gives an empty list rather than empty texts. A comment that belongs to a
// statement stays in it: "SELECT 1 -- ;\n; SELECT 2" is cut at the second ";", and the first piece
// loses only its line end.
TEST(MySqlCommandTextTest, SplitsAtTopLevelSemicolonsOnly) {
  struct Case {
    std::string Batch;
    Pieces Expected;
  };
  const Case cases[] = {
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1;", {"SELECT 1"}},
      {"SELECT 1; ", {"SELECT 1"}},
      {"INSERT INTO t VALUES(1);SELECT LAST_INSERT_ID();", {"INSERT INTO t VALUES(1)", "SELECT LAST_INSERT_ID()"}},
      {"SELECT ';'; SELECT \";\"", {"SELECT ';'", "SELECT \";\""}},
      {"SELECT 'it''s;'; SELECT 2", {"SELECT 'it''s;'", "SELECT 2"}},
      {"SELECT 'a\\';b'; SELECT 2", {"SELECT 'a\\';b'", "SELECT 2"}},
      {"SELECT `a;b` FROM t; SELECT 2", {"SELECT `a;b` FROM t", "SELECT 2"}},
      {"SELECT 1 /* ; */; SELECT 2", {"SELECT 1 /* ; */", "SELECT 2"}},
      {"SELECT 1 -- ;\n; SELECT 2", {"SELECT 1 -- ;", "SELECT 2"}},
      {"SELECT 1 # ;\n; SELECT 2", {"SELECT 1 # ;", "SELECT 2"}},
      {"SELECT 1--2; SELECT 3", {"SELECT 1--2", "SELECT 3"}},  // "--" without a blank is minus minus
      {"SELECT 1; -- the end", {"SELECT 1"}},
      {";;", {}},
      {"", {}},
      {"SELECT 'unterminated; SELECT 2", {"SELECT 'unterminated; SELECT 2"}},  // the server's to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(MySqlCommandText::Split(c.Batch), c.Expected) << c.Batch;
}

TEST(MySqlCommandTextTest, TheProgramsBatchesSplitIntoTwoStatements) {
  // These texts come from Statements, so a ";" added to or taken from one of them there shows up
  // here as another count.
  EXPECT_EQ(MySqlCommandText::Split(Statements::kInsertUser).size(), 2u);
  EXPECT_EQ(MySqlCommandText::Split(Statements::kSetAuthKey).size(), 2u);
  const Pieces call = MySqlCommandText::Split(Statements::kAccountLoginGetVantor);
  // The size is asserted, not just expected, because the lines below index both pieces.
  ASSERT_EQ(call.size(), 2u);
  EXPECT_TRUE(call[0].starts_with("CALL AccountLogin_Get_Vantor (")) << call[0];
  EXPECT_TRUE(call[1].starts_with("SELECT @_AccountUID as 'AccountUID'")) << call[1];
  EXPECT_EQ(MySqlCommandText::Split(Statements::kWorldList).size(), 1u);
  EXPECT_EQ(MySqlCommandText::Split(Statements::kGetAuthKey).size(), 1u);  // the trailing blank is no statement
}

// A parameter's index is its place in the order of adding, so here accountType is 0, accountName 1
// and sdkName 2.
TEST(MySqlCommandTextTest, RewritesOnlyTheParametersOfTheSet) {
  MySqlParameters parameters;
  parameters.AddText("accountType", "x").AddText("accountName", "y").AddText("sdkName", "z");
  struct Case {
    std::string Sql;
    std::string Expected;
    // One entry for each "?" in the rewritten text, from left to right. A name used twice is
    // listed twice: "SELECT @accountName, @accountName" gives {1, 1}.
    std::vector<int> Indexes;
  };
  const Case cases[] = {
      {"CALL p (@accountType,@accountName,@sdkName,@_AccountUID,@_Result)",
       "CALL p (?,?,?,@_AccountUID,@_Result)", {0, 1, 2}},
      {"SELECT @accountName, @accountName", "SELECT ?, ?", {1, 1}},
      {"SELECT '@accountName', \"@sdkName\", `@accountType`", "SELECT '@accountName', \"@sdkName\", `@accountType`", {}},
      {"SELECT 'it''s @sdkName', @sdkName", "SELECT 'it''s @sdkName', ?", {2}},
      {"SELECT 'a\\' @sdkName', @sdkName", "SELECT 'a\\' @sdkName', ?", {2}},
      {"SELECT @sdkName /* @accountName */ -- @accountType\n", "SELECT ? /* @accountName */ -- @accountType\n", {2}},
      {"SELECT @@session.sql_mode, @@sdkName", "SELECT @@session.sql_mode, @@sdkName", {}},
      {"SELECT @sdkNameX, @sdkName", "SELECT @sdkNameX, ?", {2}},  // a longer name is another name
      {"SELECT @AccountName", "SELECT @AccountName", {}},  // names match with their letter case
      {"SELECT @'sdkName'", "SELECT @'sdkName'", {}},
      {"SELECT a@b", "SELECT a@b", {}},
  };
  for (const auto& c : cases) {
    // The flag allows user variables, which lets names outside the set, such as @_AccountUID, stay
    // in the text. With false the same name would throw, as the next test shows.
    const auto statement = MySqlCommandText::BindParameters(c.Sql, parameters, true);
    EXPECT_EQ(statement.Sql, c.Expected) << c.Sql;
    EXPECT_EQ(statement.ParameterIndexes, c.Indexes) << c.Sql;
  }
}

TEST(MySqlCommandTextTest, SessionVariablesNeedAllowUserVariables) {
  MySqlParameters parameters;
  parameters.AddText("p", "x");
  // None of the three counts as a user variable: @p is in the set, '@other' lies inside a literal,
  // and @@version is a system variable.
  EXPECT_NO_THROW(MySqlCommandText::BindParameters("SELECT @p, '@other', @@version", parameters, false));
  // A name outside the set is refused whether it is read, assigned or quoted after the "@".
  for (const char* sql : {"SELECT @other", "SET @_AccountUID = 1", "SELECT @'quoted'"}) {
    EXPECT_THROW(MySqlCommandText::BindParameters(sql, parameters, false), MySqlException) << sql;
    // The same text passes once the flag is true, which proves that the refusal came from the flag
    // and not from the syntax.
    EXPECT_NO_THROW(MySqlCommandText::BindParameters(sql, parameters, true)) << sql;
  }
}

TEST(MySqlCommandTextTest, RefusesBarePlaceholders) {
  // A "?" already in the text would look just like one made from a name, yet no entry of
  // ParameterIndexes would stand behind it.
  EXPECT_THROW(MySqlCommandText::BindParameters("SELECT ?", MySqlParameters{}, true), MySqlException);
  EXPECT_NO_THROW(MySqlCommandText::BindParameters("SELECT '?', `?` /* ? */", MySqlParameters{}, true));
}

TEST(MySqlCommandTextTest, TheProgramsStatementsBindEveryParameter) {
  MySqlParameters insert;
  // The NULL accountUID still takes index 0, so the others keep 1 to 3.
  insert.AddInt64("accountUID", std::nullopt).AddText("username", "u").AddText("passwordHash", "h").AddText("email", "e");
  // Prepare does both steps, cutting the batch and then binding the pieces, so pieces[1] appears
  // as a statement without placeholders.
  const auto pieces = MySqlCommandText::Prepare(Statements::kInsertUser, insert, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Sql, "INSERT INTO user_tb (AccountUID,Username,PasswordHash,Email,Status) VALUES(?, ?, ?, ?, 0)");
  EXPECT_EQ(pieces[0].ParameterIndexes, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pieces[1].Sql, "SELECT LAST_INSERT_ID()");

  MySqlParameters key;
  key.AddUInt64("accountUid", 1).AddText("authKey", "k").AddDateTime("expires", {});
  const auto upsert = MySqlCommandText::Prepare(Statements::kSetAuthKey, key, false);
  // Three parameters fill five placeholders: authKey (1) and expires (2) are used a second time
  // further on in the statement.
  EXPECT_EQ(upsert[0].ParameterIndexes, (std::vector<int>{0, 1, 2, 1, 2}));

  MySqlParameters call;
  call.AddUInt8("accountType", 2).AddText("accountName", "n").AddText("sdkName", "PC");
  // The procedure hands its results back in user variables such as @_Result, so the batch can't be
  // prepared without the flag.
  EXPECT_THROW(MySqlCommandText::Prepare(Statements::kAccountLoginGetVantor, call, false), MySqlException);
  const auto procedure = MySqlCommandText::Prepare(Statements::kAccountLoginGetVantor, call, true);
  EXPECT_EQ(procedure[0].Sql,
            "CALL AccountLogin_Get_Vantor (?,?,?,@_AccountUID,@_AccountGrade,@_BlockReason,@_BlockEndTime,@_Result)");
  // The second statement only reads the variables that the CALL has set, so it binds nothing.
  EXPECT_TRUE(procedure[1].ParameterIndexes.empty());
}

}  // namespace
}  // namespace VantorServer
