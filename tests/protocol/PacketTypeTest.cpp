/*
 * Checks the packet command enum against two independent sources: the text of PacketTypeList.inc
 * and numbers written out here. ReadPacketTypeList parses the file with the help of IsName and
 * IsDecimal, and the tests check that list's count, fingerprint, uniqueness and block layout, then
 * compare it with the names the compiled code gives for all 65,536 values. The static_asserts fix
 * single members at compile time. The tests share no state and can run in any order.
 */
#include "protocol/PacketType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace VantorServer {
namespace {

// Value is wider than the 16-bit command, so an entry such as 70000 is kept and reported by the
// range check instead of wrapping to 4464.
struct ListedType {
  std::string Name;
  unsigned Value;
};

// Accepts ASCII identifiers, including a leading underscore as in
// _packet_macro_game_notify_server_info. The test for empty text comes first because text[0] needs
// a character.
bool IsName(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Leading zeros are refused, so each value has one spelling: 0 passes, 007 does not. The limit of
// five digits keeps the later std::stoul from overflowing.
bool IsDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 5 && (text == "0" || text[0] != '0') &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The command list as the source tree holds it, read as text, so that the compiled table is
// checked against the file it was built from rather than against itself.
std::vector<ListedType> ReadPacketTypeList() {
  const std::string path = std::string(VANTOR_SOURCE_DIR) + "/src/protocol/PacketTypeList.inc";
  std::ifstream file(path);
  // EXPECT, because ASSERT_TRUE works only in functions that return void. If the file cannot be
  // opened, the failure is recorded, the loop reads nothing and an empty list is returned.
  EXPECT_TRUE(file) << path;
  constexpr std::string_view kOpen = "VANTOR_PACKET_TYPE(";
  std::vector<ListedType> list;
  std::string line;
  while (std::getline(file, line)) {
    // Only a comment that starts in the first column is skipped; an empty or indented line counts
    // as malformed.
    if (line.starts_with("//")) continue;
    const std::string_view text(line);
    const std::size_t comma = text.find(", ");
    // The terms are ordered so that substr gets valid positions. For VANTOR_PACKET_TYPE(NONE, 0)
    // the prefix has 19 characters, comma is 23 and the line has 27: the name is 23 - 19 = 4
    // characters, the value 27 - 23 - 3 = 1, the 3 being the comma, the space and the closing
    // bracket.
    const bool wellFormed = text.starts_with(kOpen) && text.ends_with(")") && comma != std::string_view::npos &&
                            IsName(text.substr(kOpen.size(), comma - kOpen.size())) &&
                            IsDecimal(text.substr(comma + 2, text.size() - comma - 3));
    EXPECT_TRUE(wellFormed) << "malformed line: " << line;
    if (!wellFormed) continue;
    list.push_back({std::string(text.substr(kOpen.size(), comma - kOpen.size())),
                    static_cast<unsigned>(std::stoul(std::string(text.substr(comma + 2, text.size() - comma - 3))))});
  }
  return list;
}

// FNV-1a over "name=value\n" in declaration order. The constant was taken when the list was
// transcribed; it changes with any edit of a name, a value or the order.
std::uint64_t Fingerprint(const std::vector<ListedType>& list) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const auto& type : list) {
    for (const char c : type.Name + "=" + std::to_string(type.Value) + "\n") {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

TEST(PacketTypeTest, ListFileMatchesTheTranscribedCommandList) {
  const auto list = ReadPacketTypeList();
  ASSERT_EQ(list.size(), 2714u);
  EXPECT_EQ(list.size(), kPacketTypeCount);
  EXPECT_EQ(Fingerprint(list), 0xc46dee58c6b8f7d9ULL);

  std::set<std::string> names;
  std::set<unsigned> values;
  for (const auto& type : list) {
    // insert gives false in second for an entry already present, so a duplicate is named here,
    // where the fingerprint only shows that something differs.
    EXPECT_TRUE(names.insert(type.Name).second) << "duplicate name " << type.Name;
    EXPECT_TRUE(values.insert(type.Value).second) << "duplicate value " << type.Value;
    EXPECT_LE(type.Value, 65535u) << type.Name;
  }
}

TEST(PacketTypeTest, ClientBlockIsDeclaredFirstAndHasNoGaps) {
  const auto list = ReadPacketTypeList();
  // NONE plus 676 client names; with fewer entries the indexing below would run past the end.
  ASSERT_GE(list.size(), 677u);
  EXPECT_EQ(list[0].Name, "NONE");
  EXPECT_EQ(list[0].Value, 0u);
  // 676 names right after NONE, in ascending order, 60000 to 60675.
  for (unsigned i = 0; i < 676; ++i) {
    EXPECT_TRUE(list[1 + i].Name.starts_with("CLIENT_")) << list[1 + i].Name;
    EXPECT_EQ(list[1 + i].Value, 60000 + i) << list[1 + i].Name;
  }
  // No CLIENT_ name lies outside the block, so the range 60000 to 60675 and the prefix pick out
  // the same commands.
  for (std::size_t i = 677; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].Name.starts_with("CLIENT_")) << list[i].Name;
    EXPECT_GE(list[i].Value, 101u) << list[i].Name;
    EXPECT_LE(list[i].Value, 59037u) << list[i].Name;
  }
}

TEST(PacketTypeTest, EveryValueHasTheListedTextForm) {
  const auto list = ReadPacketTypeList();
  std::map<unsigned, std::string> byValue;
  for (const auto& type : list) byValue[type.Value] = type.Name;
  ASSERT_EQ(byValue.size(), list.size());

  // The counter is wider than 16 bits: a uint16_t would wrap from 65535 to 0 and the loop would
  // not end.
  for (unsigned value = 0; value <= 65535; ++value) {
    const auto type = static_cast<PacketType>(value);
    const auto listed = byValue.find(value);
    if (listed != byValue.end()) {
      ASSERT_EQ(PacketTypeName(type), listed->second) << value;
      ASSERT_EQ(ToString(type), listed->second) << value;
    } else {
      // A value without a name gives an empty PacketTypeName, and ToString falls back to its
      // decimal digits, 60676 giving "60676".
      ASSERT_TRUE(PacketTypeName(type).empty()) << value;
      ASSERT_EQ(ToString(type), std::to_string(value));
    }
  }
}

// The members the server itself sends or handles, and the spellings that look like mistakes
// but are the cluster's wire vocabulary.
static_assert(static_cast<std::uint16_t>(PacketType::NONE) == 0);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_SERVICE_AUTH) == 60004);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_SELECT_WORLD) == 60005);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO) == 60007);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_HEARTBEAT) == 60243);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO) == 60504);
static_assert(static_cast<std::uint16_t>(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO) == 60607);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR) == 151);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3) == 152);
static_assert(static_cast<std::uint16_t>(PacketType::FIREBASE_VANTOR_SERVICE_AUTH) == 153);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_SELECT_WORLD) == 157);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_MANAGER_CANCEL_WAITING_INFO) == 164);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO) == 166);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO) == 181);
static_assert(static_cast<std::uint16_t>(PacketType::WORLD_MANAGER_REQUEST_DUPILICATION_CHECK) == 191);
static_assert(static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_HEARTBEAT) == 28037);
static_assert(static_cast<std::uint16_t>(PacketType::ON_DISCONNECT_SESSION) == 28016);
static_assert(static_cast<std::uint16_t>(PacketType::ON_CONNECT_SESSION) == 28022);
static_assert(static_cast<std::uint16_t>(PacketType::_packet_world_macro_notify_game_server_info) == 28043);
static_assert(static_cast<std::uint16_t>(PacketType::_packet_macro_game_notify_server_info) == 28048);
static_assert(static_cast<std::uint16_t>(PacketType::MANAGER_VANTOR_MAINTENANCE_UPDATE) == 28420);

TEST(PacketTypeTest, TextForm) {
  struct Case {
    unsigned Value;
    const char* Text;
  };
  // Covers the edges: both ends of the client block, the highest value outside it, and unnamed
  // values next to the named ranges, 100 and 60676.
  const Case cases[] = {
      {0, "NONE"},
      {60243, "CLIENT_VANTOR_HEARTBEAT"},
      {28037, "VANTOR_CLIENT_HEARTBEAT"},
      {60000, "CLIENT_VANTOR_AUTH_CUSTOM_TOKEN"},
      {60675, "CLIENT_GAME_RANKING_FOR_MY_INFO"},
      {59037, "GAME_CLIENT_ITEM_SPECIAL_EXCHANGE"},
      {28043, "_packet_world_macro_notify_game_server_info"},
      {60676, "60676"},
      {65535, "65535"},
      {100, "100"},
      {1, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(static_cast<PacketType>(c.Value)), c.Text) << c.Value;
  }
}

}  // namespace
}  // namespace VantorServer
