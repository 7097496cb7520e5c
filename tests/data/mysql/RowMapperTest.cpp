// Reading rows into records: the normalised-name rule, the conversions into field types,
// NULL and range refusals, and the three reading forms of a single value.
#include <gtest/gtest.h>

#include <limits>

#include "data/mysql/ColumnName.h"
#include "data/MessageRowMapper.h"
#include "data/mysql/MySqlException.h"
#include "data/mysql/RowMapper.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {
namespace {

// Builds a result as if a query had returned it. The column type and flag are the same for each
// column, since these tests depend on names and values alone. Nothing checks the width, so a row
// needs as many values as there are names.
MySqlResultSet Result(std::vector<std::string> names, std::vector<MySqlResultSet::Row> rows) {
  MySqlResultSet result;
  result.HasResultSet = true;
  for (auto& name : names) result.Columns.push_back(MySqlColumn{std::move(name), 0, false});
  result.Rows = std::move(rows);
  return result;
}

// Short makers that fix the kind in which a value is stored. The kind matters to the tests: I(12)
// and T("12") hold the same number but are converted by different routes.
MySqlValue I(std::int64_t v) { return MySqlValue::FromInt64(v); }
MySqlValue U(std::uint64_t v) { return MySqlValue::FromUInt64(v); }
MySqlValue T(std::string v) { return MySqlValue::FromText(std::move(v)); }
MySqlValue D(std::string v) { return MySqlValue::FromDecimal(std::move(v)); }
MySqlValue Null() { return MySqlValue(); }

TEST(RowMapperTest, NamesNormaliseWithoutCaseUnderscoresOrWhiteSpace) {
  // Some literals are split because a hex escape takes in all the hex digits that follow: "\xA0b"
  // would be read as one escape, so the "b" starts a new literal. The last two rows show the
  // limits of the rule. A capital outside ASCII keeps its case, and a byte that is not valid UTF-8
  // is kept while the text after it is still normalised.
  const std::pair<std::string, std::string> cases[] = {
      {"AccountUID", "accountuid"},
      {"account_uid", "accountuid"},
      {" Account UID\t", "accountuid"},
      {"recommended_server", "recommendedserver"},
      {"recommend_server", "recommendserver"},
      {"lastLoginDate", "lastlogindate"},
      {"last_login_date", "lastlogindate"},
      {"__", ""},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "abc"},       // no-break space and ideographic space
      {"\xC3\x84_x", "\xC3\x84x"},                     // other letters are kept as they are
      {std::string("bad\xFF_Byte"), std::string("bad\xFF" "byte")},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(NormaliseColumnName(name), expected) << name;
}

// Four unsigned fields and a signed one, so that -1 can be refused in AccountUID while Result
// accepts -3. The zeros are what a field shows when no column matched it.
struct Model {
  std::uint64_t AccountUID = 0;
  std::uint64_t AccountGrade = 0;
  std::uint64_t BlockReason = 0;
  std::uint64_t BlockEndTime = 0;
  std::int64_t Result = 0;
};

// Built on the first call and shared by the later ones, so the returned reference stays valid
// between tests.
const RowMapper<Model>& ModelRows() {
  using M = RowMapper<Model>;
  // Each entry ties a name to a field, and the type of the field decides which conversion and
  // range apply.
  static const M mapper({M::Member("AccountUID", &Model::AccountUID), M::Member("AccountGrade", &Model::AccountGrade),
                         M::Member("BlockReason", &Model::BlockReason), M::Member("BlockEndTime", &Model::BlockEndTime),
                         M::Member("Result", &Model::Result)});
  return mapper;
}

TEST(RowMapperTest, PlainRecordsFillByNormalisedNameAndIgnoreOtherColumns) {
  // The columns are in another order than the fields, and their values are of four kinds. "BLOCK
  // END TIME" and "BlockEndTime" both normalise to "blockendtime", and the text "1700000000" is
  // converted to a number on the way.
  const auto result = Result({"Result", "account_uid", "Unrelated", "BLOCK END TIME", "AccountGrade", "BlockReason"},
                             {{I(-3), U(17), T("ignored"), T("1700000000"), D("2"), I(4)}});
  const Model model = ModelRows().ReadSingle(result);
  EXPECT_EQ(model.AccountUID, 17u);
  EXPECT_EQ(model.AccountGrade, 2u);
  EXPECT_EQ(model.BlockReason, 4u);
  EXPECT_EQ(model.BlockEndTime, 1700000000u);
  EXPECT_EQ(model.Result, -3);
}

TEST(RowMapperTest, LaterColumnOfOneFieldWinsAndUnmatchedFieldsKeepTheirDefault) {
  // Both names normalise to "result". The row is read from left to right, so the 2 replaces the 1.
  const auto result = Result({"Result", "_result_"}, {{I(1), I(2)}});
  const Model model = ModelRows().ReadSingle(result);
  EXPECT_EQ(model.Result, 2);
  EXPECT_EQ(model.AccountUID, 0u);
}

TEST(RowMapperTest, NullNegativeAndNonNumbersAreRefused) {
  // The target is unsigned. D("-0.6") is refused because it rounds to -1, and T("1.5") because a
  // text must hold a whole number, though a decimal with a fraction would be rounded.
  const std::vector<MySqlValue> refused = {Null(), I(-1), T("abc"), T(""), D("-0.6"), T("1.5")};
  for (const auto& value : refused) {
    EXPECT_THROW(ModelRows().ReadSingle(Result({"AccountUID"}, {{value}})), MySqlException);
  }
  // A column that matches nothing may be NULL.
  EXPECT_NO_THROW(ModelRows().ReadSingle(Result({"Other"}, {{Null()}})));
}

// No row is an error and not a default record, and a second row is not dropped silently.
TEST(RowMapperTest, ExactlyOneRowMeansExactlyOne) {
  EXPECT_THROW(ModelRows().ReadSingle(Result({"Result"}, {})), MySqlException);
  EXPECT_THROW(ModelRows().ReadSingle(Result({"Result"}, {{I(1)}, {I(2)}})), MySqlException);
}

TEST(RowMapperTest, ConversionsCheckTheTargetRange) {
  // int32 target
  EXPECT_EQ(I(2147483647).ToInt32(), 2147483647);
  EXPECT_EQ(I(-2147483648LL).ToInt32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_THROW(I(2147483648LL).ToInt32(), MySqlException);
  // Taken as signed bits this value would be -1, which fits an int32, so the check has to look at
  // the unsigned value.
  EXPECT_THROW(U(UINT64_MAX).ToInt32(), MySqlException);
  // Blanks around the number in a text are skipped.
  EXPECT_EQ(T(" 42 ").ToInt32(), 42);
  EXPECT_EQ(D("2.5").ToInt32(), 2);   // half to even
  EXPECT_EQ(D("3.5").ToInt32(), 4);
  // Past the half the nearer number wins, so -2.51 goes to -3. Half to even matters only for exact
  // halves.
  EXPECT_EQ(D("-2.51").ToInt32(), -3);
  // Doubles round as decimals do: 2.5 gives 2 here too.
  EXPECT_EQ(MySqlValue::FromDouble(2.5).ToInt32(), 2);
  // uint32 target
  EXPECT_EQ(I(4294967295LL).ToUInt32(), 4294967295u);
  // This is 2 to the power of 32; cutting it to 32 bits would give 0 without an error.
  EXPECT_THROW(I(4294967296LL).ToUInt32(), MySqlException);
  EXPECT_THROW(I(-1).ToUInt32(), MySqlException);
  // 64-bit targets
  EXPECT_EQ(U(UINT64_MAX).ToUInt64(), UINT64_MAX);
  EXPECT_THROW(U(UINT64_MAX).ToInt64(), MySqlException);
  // The digits alone are one above INT64_MAX, so the sign must count while the range is checked.
  // The next line refuses the same digits without the minus.
  EXPECT_EQ(T("-9223372036854775808").ToInt64(), INT64_MIN);
  EXPECT_THROW(T("9223372036854775808").ToInt64(), MySqlException);
  EXPECT_EQ(T("18446744073709551615").ToUInt64(), UINT64_MAX);
  EXPECT_THROW(T("18446744073709551616").ToUInt64(), MySqlException);
  // A minus sign is not refused as such, only a value below zero.
  EXPECT_EQ(T("-0").ToUInt64(), 0u);
  EXPECT_THROW(T("-1").ToUInt64(), MySqlException);
  EXPECT_THROW(Null().ToInt64(), MySqlException);
  EXPECT_THROW(MySqlValue::FromDateTime({}).ToInt64(), MySqlException);
  // texts
  EXPECT_EQ(I(-5).ToString(), "-5");
  EXPECT_EQ(U(7).ToString(), "7");
  // NULL does not turn into an empty text; a caller has to test for it first.
  EXPECT_THROW(Null().ToString(), MySqlException);
}

TEST(RowMapperTest, TheThreeSingleValueFormsOfAResult) {
  // FirstOrNone gives none both for no row and for NULL in the first cell, so a caller can't tell
  // the two apart. Otherwise it takes the first column of the first row and ignores the rest, here
  // 5 out of four values.
  EXPECT_FALSE(Result({"a"}, {}).FirstOrNone());
  EXPECT_FALSE(Result({"a"}, {{Null()}}).FirstOrNone());
  EXPECT_EQ(Result({"a", "b"}, {{I(5), I(6)}, {I(7), I(8)}}).FirstOrNone()->ToInt64(), 5);

  // SingleInt64 insists on exactly one row but reads NULL as 0, so a 0 may stand for either.
  EXPECT_EQ(Result({"a"}, {{I(5)}}).SingleInt64(), 5);
  EXPECT_EQ(Result({"a"}, {{Null()}}).SingleInt64(), 0);
  EXPECT_THROW(Result({"a"}, {}).SingleInt64(), MySqlException);
  EXPECT_THROW(Result({"a"}, {{I(1)}, {I(2)}}).SingleInt64(), MySqlException);

  // ScalarUInt64 is the other way round: further rows are ignored, while a missing row or NULL is
  // an error.
  EXPECT_EQ(Result({"a"}, {{I(5)}, {I(6)}}).ScalarUInt64(), 5u);
  EXPECT_EQ(Result({"a"}, {{T("12")}}).ScalarUInt64(), 12u);
  EXPECT_THROW(Result({"a"}, {}).ScalarUInt64(), MySqlException);
  EXPECT_THROW(Result({"a"}, {{Null()}}).ScalarUInt64(), MySqlException);
  EXPECT_THROW(Result({"a"}, {{I(-1)}}).ScalarUInt64(), MySqlException);
  EXPECT_THROW(Result({"a"}, {{T("x")}}).ScalarUInt64(), MySqlException);
}

// The world list's columns as the server names them.
MySqlResultSet WorldRows(std::vector<MySqlResultSet::Row> rows) {
  return Result({"index", "state", "name", "ip", "port", "recommended_server", "new_server", "user_connect",
                 "character_create", "congestion", "non_pk_server", "nft_server", "nft_block"},
                std::move(rows));
}

// The values follow the order of the names in WorldRows. The tests below replace cells by
// position, 0 for index, 2 for name and 9 for congestion, so a new column in the middle would
// shift them.
MySqlResultSet::Row World(std::int64_t index, std::string name) {
  return {I(index), I(1), T(std::move(name)), T("10.0.0.1"), I(32001), I(5), I(0), I(0), I(0), I(1), I(0), I(0), I(0)};
}

TEST(RowMapperTest, WorldRecordsTakeTwelveColumnsAndLeaveRecommendServerUnset) {
  const auto mapper = MessageRowMapper::For<TavoMobile::WORLD_INFO>();
  // World 2 is put first to show that the records keep the order of the rows.
  const auto worlds = mapper.ReadAll(WorldRows({World(2, "Two"), World(1, "One")}));
  ASSERT_EQ(worlds.size(), 2u);
  const auto& world = worlds[0];
  EXPECT_EQ(world.index(), 2);
  EXPECT_EQ(world.name(), "Two");
  EXPECT_EQ(world.ip(), "10.0.0.1");
  EXPECT_EQ(world.port(), 32001);
  // The column "recommended_server" normalises to "recommendedserver" and the field to
  // "recommendserver". They don't match, so the 5 in the row is ignored like any unknown column.
  EXPECT_FALSE(world.has_recommend_server());
  EXPECT_TRUE(world.has_congestion());
  EXPECT_EQ(world.congestion(), 1u);
  EXPECT_TRUE(world.has_new_server());  // present although 0
  EXPECT_EQ(world.new_server(), 0);
  EXPECT_TRUE(world.has_nft_block());
  EXPECT_EQ(worlds[1].index(), 1);

  // A list may be empty, unlike the single record that ReadSingle demands.
  EXPECT_TRUE(mapper.ReadAll(WorldRows({})).empty());
}

TEST(RowMapperTest, ANullTextOrAnOutOfRangeNumberFailsTheWholeList) {
  const auto mapper = MessageRowMapper::For<TavoMobile::WORLD_INFO>();
  auto nullName = World(3, "x");
  nullName[2] = Null();
  // The first row is good, yet no partial list is returned: the bad second row fails the whole
  // call.
  EXPECT_THROW(mapper.ReadAll(WorldRows({World(1, "ok"), nullName})), MySqlException);
  auto wide = World(3, "x");
  // 1 << 40 is 1099511627776, far beyond a 32-bit field; it must be refused, not cut to its low
  // bits, which are 0.
  wide[0] = I(1LL << 40);
  EXPECT_THROW(mapper.ReadAll(WorldRows({wide})), MySqlException);
  auto negativeCongestion = World(3, "x");
  // The field is unsigned, so -1 has no value in it.
  negativeCongestion[9] = I(-1);
  EXPECT_THROW(mapper.ReadAll(WorldRows({negativeCongestion})), MySqlException);
}

// "lastLoginDate" and the field last_login_date meet at "lastlogindate". The last check gives that
// column alone, so the refusal can only come from its NULL.
TEST(RowMapperTest, CharacterRecordsTakeTheLastLoginDateColumn) {
  const auto mapper = MessageRowMapper::For<TavoMobile::_vantor_world_character_info>();
  const auto characters = mapper.ReadAll(Result({"world_id", "class_id", "name", "level", "lastLoginDate"},
                                                {{I(1), I(3), T("Kim"), I(40), D("300")}}));
  ASSERT_EQ(characters.size(), 1u);
  EXPECT_EQ(characters[0].world_id(), 1);
  EXPECT_EQ(characters[0].class_id(), 3);
  EXPECT_EQ(characters[0].name(), "Kim");
  EXPECT_EQ(characters[0].level(), 40);
  EXPECT_EQ(characters[0].last_login_date(), 300u);
  EXPECT_THROW(mapper.ReadAll(Result({"lastLoginDate"}, {{Null()}})), MySqlException);
}

}  // namespace
}  // namespace VantorServer
