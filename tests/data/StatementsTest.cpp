// The statement texts are part of the contract with the databases: their exact bytes,
// line breaks, indentation and trailing blanks included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/Statements.h"

namespace VantorServer {
namespace {

// Splits at CR LF only; a bare line feed stays inside its line. The rest after the last break is
// always added, so 17 breaks give 18 lines and an empty text gives one empty line. For "a\r\nb"
// the break is at 1, start moves to 3, and "b" is added after the loop.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", start)) {
    lines.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// Counts without overlap, as each search resumes behind the last match. The searched text must not
// be empty: it would match at the same place forever.
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(StatementsTest, WorldListIsEighteenCrLfLines) {
  const std::string_view text = Statements::kWorldList;
  // The size is in bytes, so each line break counts as two.
  EXPECT_EQ(text.size(), 726u);
  EXPECT_EQ(Count(text, "\r\n"), 17u);
  EXPECT_EQ(Count(text, "\n"), 17u);  // no bare line feed
  EXPECT_EQ(Count(text, "\t"), 0u);
  const auto lines = Lines(text);
  // An assertion and not an expectation, because the indexes below, up to 17, would otherwise read
  // past the end of a shorter list.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "SELECT ");
  EXPECT_EQ(lines[1], std::string(16, ' ') + "WO.WorldUID as 'index', ");
  EXPECT_EQ(lines[5], std::string(16, ' ') + "SE.PublicServerPort as 'port', ");
  EXPECT_EQ(lines[6], std::string(16, ' ') + "5 as 'recommended_server',");
  EXPECT_EQ(lines[10], std::string(16, ' ') + "1 as 'congestion',");
  EXPECT_EQ(lines[13], std::string(16, ' ') + "0 as 'nft_block'");
  EXPECT_EQ(lines[14], std::string(12, ' ') + "FROM world_tb AS WO");
  EXPECT_EQ(lines[17], std::string(12, ' ') + "ORDER BY WO.OrderNum DESC, WO.WorldUID;");
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_TRUE(lines[i].ends_with(", ")) << i;
  for (std::size_t i = 6; i <= 12; ++i) EXPECT_TRUE(lines[i].ends_with(",")) << i;
}

TEST(StatementsTest, CharacterListIsNineCrLfLinesWithTwoTabs) {
  const std::string_view text = Statements::kCharacterList;
  EXPECT_EQ(text.size(), 304u);
  EXPECT_EQ(Count(text, "\r\n"), 8u);
  EXPECT_EQ(Count(text, "\n"), 8u);
  EXPECT_EQ(Count(text, "\t"), 2u);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "SELECT ");
  EXPECT_EQ(lines[1], "\t" + std::string(12, ' ') + "1 as 'world_id',");
  EXPECT_EQ(lines[5], std::string(16, ' ') + "UNIX_TIMESTAMP(LogoutTime) as 'lastLoginDate'");
  EXPECT_EQ(lines[6], std::string(12, ' ') + "FROM");
  EXPECT_EQ(lines[7], "\t" + std::string(12, ' ') + "character_tb");
  EXPECT_EQ(lines[8], std::string(12, ' ') + "WHERE AccountUID = @accountUid;");
}

TEST(StatementsTest, SingleLineTextsKeepTheirTrailingBlanksAndBatches) {
  // The blank at the end is part of the expected bytes here and in the next text; an editor that
  // trims such blanks would break both.
  EXPECT_TRUE(Statements::kGetAuthKey.ends_with("UTC_TIMESTAMP(); "));
  EXPECT_TRUE(Statements::kAccountUidByName.ends_with("@accountName "));
  // Two statements in one text: the insert, then the query for the id it produced, with no blank
  // after the semicolon.
  EXPECT_TRUE(Statements::kInsertUser.ends_with("@email, 0);SELECT LAST_INSERT_ID();"));
  EXPECT_TRUE(Statements::kSetAuthKey.ends_with("Expires=@expires;SELECT LAST_INSERT_ID();"));
  // The size covers the middle of the text, which the checks of its start and end below do not
  // see.
  EXPECT_EQ(Statements::kAccountLoginGetVantor.size(), 287u);
  EXPECT_TRUE(Statements::kAccountLoginGetVantor.starts_with(
      "CALL AccountLogin_Get_Vantor (@accountType,@accountName,@sdkName,@_AccountUID,"));
  EXPECT_TRUE(Statements::kAccountLoginGetVantor.ends_with("@_Result as 'Result';"));
  for (std::string_view text : {Statements::kValidateUser, Statements::kUserNameExists, Statements::kInsertUser,
                                Statements::kAccountNameExists, Statements::kAccountUidByName,
                                Statements::kAccountLoginGetVantor, Statements::kSetAuthKey, Statements::kGetAuthKey}) {
    // Looking for the line feed is enough to rule out CR LF as well.
    EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace VantorServer
