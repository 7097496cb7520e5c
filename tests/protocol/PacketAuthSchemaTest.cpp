// The generated schema: message order and shape through the descriptor, and the exact bytes
// that the library writes and reads for the messages this server exchanges.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "protocol/HexBytes.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using Testing::FromHexString;
using Testing::ToHex;
namespace tm = TavoMobile;

// Checks one message from both sides: the generated class must report this position and name, and
// the file's table must return the same descriptor at that position. The expectations don't stop
// the test, so one run reports every message that has moved.
template <class T>
void ExpectMessageAt(int index, const char* name, int fieldCount) {
  const Descriptor* descriptor = T::descriptor();
  EXPECT_EQ(descriptor->index(), index) << name;
  EXPECT_EQ(descriptor->name(), name);
  EXPECT_EQ(descriptor->full_name(), std::string("TavoMobile.") + name);
  EXPECT_EQ(descriptor->field_count(), fieldCount) << name;
  EXPECT_EQ(descriptor->file()->message_type(index), descriptor) << name;
}

TEST(PacketAuthSchemaTest, MessagesInDeclarationOrder) {
  const auto* file = tm::WORLD_INFO::descriptor()->file();
  EXPECT_EQ(file->name(), "packet_auth.proto");
  EXPECT_EQ(file->package(), "TavoMobile");
  // proto2 tracks whether a scalar was set. The encodings below that write an explicit 0, such as
  // "08 00", depend on it.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Together with the list below, which covers positions 0 to 47, this pins the whole file: a
  // message added at the end changes the count, and one inserted earlier also shifts the positions
  // after it.
  EXPECT_EQ(file->message_type_count(), 48);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);

  // The last argument is the number of fields. Over the whole list these add up to 164, the total
  // that FieldsByTypeAndLabel counts field by field, so a schema change that adds or removes a
  // field has to be made in both tests.
  ExpectMessageAt<tm::WORLD_INFO>(0, "WORLD_INFO", 13);
  ExpectMessageAt<tm::WORLD_INFO_2>(1, "WORLD_INFO_2", 10);
  ExpectMessageAt<tm::_vantor_character_info>(2, "_vantor_character_info", 4);
  ExpectMessageAt<tm::_vantor_world_character_info>(3, "_vantor_world_character_info", 5);
  ExpectMessageAt<tm::CLIENT_VANTOR_AUTH_CUSTOM_TOKEN>(4, "CLIENT_VANTOR_AUTH_CUSTOM_TOKEN", 1);
  ExpectMessageAt<tm::VANTOR_CLIENT_AUTH_CUSTOM_TOKEN>(5, "VANTOR_CLIENT_AUTH_CUSTOM_TOKEN", 3);
  ExpectMessageAt<tm::CLIENT_VANTOR_AUTH_LOGIN>(6, "CLIENT_VANTOR_AUTH_LOGIN", 7);
  ExpectMessageAt<tm::CLIENT_VANTOR_SERVER_INFO>(7, "CLIENT_VANTOR_SERVER_INFO", 0);
  ExpectMessageAt<tm::VANTOR_CLIENT_SERVER_INFO>(8, "VANTOR_CLIENT_SERVER_INFO", 2);
  ExpectMessageAt<tm::VANTOR_CLIENT_SERVER_INFO_V3>(9, "VANTOR_CLIENT_SERVER_INFO_V3", 2);
  ExpectMessageAt<tm::CLIENT_VANTOR_WORLD_CHARACTER_INFO>(10, "CLIENT_VANTOR_WORLD_CHARACTER_INFO", 1);
  ExpectMessageAt<tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO>(11, "VANTOR_CLIENT_WORLD_CHARACTER_INFO", 1);
  ExpectMessageAt<tm::VANTOR_CLIENT_AUTH_LOGIN_V3>(12, "VANTOR_CLIENT_AUTH_LOGIN_V3", 4);
  ExpectMessageAt<tm::VANTOR_CLIENT_AUTH_LOGIN_2>(13, "VANTOR_CLIENT_AUTH_LOGIN_2", 4);
  ExpectMessageAt<tm::VANTOR_FIREBASE_ID_TOKEN>(14, "VANTOR_FIREBASE_ID_TOKEN", 4);
  ExpectMessageAt<tm::FIREBASE_VANTOR_ID_TOKEN>(15, "FIREBASE_VANTOR_ID_TOKEN", 3);
  ExpectMessageAt<tm::VANTOR_WORLD_GATEWAY_INFO>(16, "VANTOR_WORLD_GATEWAY_INFO", 1);
  ExpectMessageAt<tm::WORLD_VANTOR_GATEWAY_INFO>(17, "WORLD_VANTOR_GATEWAY_INFO", 3);
  ExpectMessageAt<tm::CLIENT_VANTOR_AUTH_LOGIN_TEST>(18, "CLIENT_VANTOR_AUTH_LOGIN_TEST", 1);
  ExpectMessageAt<tm::CLIENT_VANTOR_AUTH_SERVICE_LOGIN>(19, "CLIENT_VANTOR_AUTH_SERVICE_LOGIN", 2);
  ExpectMessageAt<tm::FIREBASE_VANTOR_AUTH_SERVICE_LOGIN_RESULT>(20, "FIREBASE_VANTOR_AUTH_SERVICE_LOGIN_RESULT", 3);
  ExpectMessageAt<tm::VANTOR_CLIENT_AUTH_SERVICE_LOGIN>(21, "VANTOR_CLIENT_AUTH_SERVICE_LOGIN", 5);
  ExpectMessageAt<tm::CLIENT_VANTOR_SERVICE_AUTH>(22, "CLIENT_VANTOR_SERVICE_AUTH", 5);
  ExpectMessageAt<tm::VANTOR_CLIENT_SERVICE_AUTH_ERROR>(23, "VANTOR_CLIENT_SERVICE_AUTH_ERROR", 1);
  ExpectMessageAt<tm::FIREBASE_VANTOR_SERVICE_AUTH>(24, "FIREBASE_VANTOR_SERVICE_AUTH", 3);
  ExpectMessageAt<tm::VANTOR_CLIENT_SERVICE_AUTH_V3>(25, "VANTOR_CLIENT_SERVICE_AUTH_V3", 5);
  ExpectMessageAt<tm::VANTOR_CLIENT_SERVICE_AUTH_2>(26, "VANTOR_CLIENT_SERVICE_AUTH_2", 5);
  ExpectMessageAt<tm::CLIENT_VANTOR_SELECT_WORLD>(27, "CLIENT_VANTOR_SELECT_WORLD", 1);
  ExpectMessageAt<tm::VANTOR_MANAGER_SELECT_WORLD_WAITING_INFO>(28, "VANTOR_MANAGER_SELECT_WORLD_WAITING_INFO", 5);
  ExpectMessageAt<tm::MANAGER_WORLD_SELECT_WORLD_WAITING_INFO>(29, "MANAGER_WORLD_SELECT_WORLD_WAITING_INFO", 3);
  ExpectMessageAt<tm::WORLD_MANAGER_SELECT_WORLD_WAITING_INFO>(30, "WORLD_MANAGER_SELECT_WORLD_WAITING_INFO", 6);
  ExpectMessageAt<tm::MANAGER_VANTOR_SELECT_WORLD_WAITING_INFO>(31, "MANAGER_VANTOR_SELECT_WORLD_WAITING_INFO", 8);
  ExpectMessageAt<tm::VANTOR_CLIENT_SELECT_WORLD_WAITING_INFO>(32, "VANTOR_CLIENT_SELECT_WORLD_WAITING_INFO", 3);
  ExpectMessageAt<tm::CLIENT_VANTOR_CANCEL_WAITING_INFO>(33, "CLIENT_VANTOR_CANCEL_WAITING_INFO", 0);
  ExpectMessageAt<tm::VANTOR_MANAGER_CANCEL_WAITING_INFO>(34, "VANTOR_MANAGER_CANCEL_WAITING_INFO", 2);
  ExpectMessageAt<tm::MANAGER_WORLD_CANCEL_WAITING_INFO>(35, "MANAGER_WORLD_CANCEL_WAITING_INFO", 1);
  ExpectMessageAt<tm::VANTOR_WORLD_SELECT_WORLD>(36, "VANTOR_WORLD_SELECT_WORLD", 7);
  ExpectMessageAt<tm::WORLD_VANTOR_SELECT_WORLD>(37, "WORLD_VANTOR_SELECT_WORLD", 8);
  ExpectMessageAt<tm::VANTOR_CLIENT_SELECT_WORLD>(38, "VANTOR_CLIENT_SELECT_WORLD", 5);
  ExpectMessageAt<tm::CLIENT_VANTOR_CHARACTER_INFO>(39, "CLIENT_VANTOR_CHARACTER_INFO", 0);
  ExpectMessageAt<tm::VANTOR_CLIENT_CHARACTER_INFO>(40, "VANTOR_CLIENT_CHARACTER_INFO", 1);
  // Names are compared letter for letter, so the spelling must stay the schema's. Positions 41, 46
  // and 47 spell this word differently from position 42.
  ExpectMessageAt<tm::MANAGER_WORLD_REQUEST_DUPILICATION_CHECK>(41, "MANAGER_WORLD_REQUEST_DUPILICATION_CHECK", 1);
  ExpectMessageAt<tm::WORLD_LOBBY_DUPLICATION_CHECK>(42, "WORLD_LOBBY_DUPLICATION_CHECK", 1);
  ExpectMessageAt<tm::MANAGER_WORLD_AUTH_KEY>(43, "MANAGER_WORLD_AUTH_KEY", 5);
  ExpectMessageAt<tm::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(44, "CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO", 1);
  ExpectMessageAt<tm::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>(45, "VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO", 4);
  ExpectMessageAt<tm::MANAGER_RELAY_REQUEST_DUPILICATION_CHECK>(46, "MANAGER_RELAY_REQUEST_DUPILICATION_CHECK", 2);
  ExpectMessageAt<tm::WORLD_MANAGER_REQUEST_DUPILICATION_CHECK>(47, "WORLD_MANAGER_REQUEST_DUPILICATION_CHECK", 2);
}

// Walks every field of every message through the descriptors and tallies the kinds, so a changed
// type shows up even in messages that have no encoding case below.
TEST(PacketAuthSchemaTest, FieldsByTypeAndLabel) {
  const auto* file = tm::WORLD_INFO::descriptor()->file();
  std::map<std::string, int> byKind;
  int total = 0;
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* message = file->message_type(m);
    EXPECT_EQ(message->nested_type_count(), 0) << message->name();
    EXPECT_EQ(message->enum_type_count(), 0) << message->name();
    EXPECT_EQ(message->oneof_decl_count(), 0) << message->name();
    EXPECT_EQ(message->extension_range_count(), 0) << message->name();
    // Field numbers in declaration order, which is the order field(f) returns them in, not sorted
    // by number.
    std::vector<int> numbers;
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      ++total;
      // With no required fields, a message with nothing set is still complete, so the tests below
      // can serialize partly filled messages.
      EXPECT_FALSE(field->is_required()) << field->full_name();
      // Without declared defaults an unset field reads as 0, false or empty text, which the
      // decoding test relies on.
      EXPECT_FALSE(field->has_default_value()) << field->full_name();
      EXPECT_FALSE(field->has_json_name()) << field->full_name();
      // Lists are tallied under their label instead of their type, so the "message" kind never
      // appears in the map unless a singular message field is added, and that would fail the final
      // comparison.
      if (field->is_repeated()) {
        ++byKind["repeated"];
        // Lists always hold one of the four records.
        ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << field->full_name();
        // message_type() is null for a field that is not a message, so the type assertion has to
        // come first. Positions 0 to 3 are WORLD_INFO, WORLD_INFO_2 and the two character records.
        EXPECT_LT(field->message_type()->index(), 4) << field->full_name();
      } else {
        ++byKind[field->type_name()];
      }
      numbers.push_back(field->number());
    }
    // Numbers run from 1 without a gap and follow declaration order, with one exception.
    std::vector<int> expected(numbers.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
    // In this message the fifth declared field is number 7, ahead of 5 and 6. Declaration order
    // does not affect the bytes: the library writes fields by number, as the two
    // CLIENT_VANTOR_AUTH_LOGIN encodings show.
    if (message->name() == "CLIENT_VANTOR_AUTH_LOGIN") expected = {1, 2, 3, 4, 7, 5, 6};
    EXPECT_EQ(numbers, expected) << message->name();
  }
  // The kinds below add up to the same number: 55 + 26 + 23 + 46 + 3 + 11 = 164.
  EXPECT_EQ(total, 164);
  EXPECT_EQ(byKind, (std::map<std::string, int>{
                        {"int32", 55}, {"uint32", 26}, {"uint64", 23}, {"string", 46}, {"bool", 3}, {"repeated", 11}}));
}

// A field name does not fix its type across messages. Copying a value between two messages by name
// can therefore narrow it, change its sign handling or fail to compile, and this test pins the
// pairs that differ.
TEST(PacketAuthSchemaTest, LikeNamedFieldsKeepTheirOwnTypes) {
  // Returns "missing" for an unknown field name, so a renamed field fails with a readable mismatch
  // instead of a null dereference.
  const auto typeOf = [](const Descriptor* message, const char* field) {
    const FieldDescriptor* f = message->FindFieldByName(field);
    return f ? std::string(f->type_name()) : std::string("missing");
  };
  // The same name is 32-bit unsigned here, 64-bit unsigned in the next message and 32-bit signed
  // in the third.
  EXPECT_EQ(typeOf(tm::VANTOR_MANAGER_SELECT_WORLD_WAITING_INFO::descriptor(), "user_socket_id"), "uint32");
  EXPECT_EQ(typeOf(tm::WORLD_VANTOR_SELECT_WORLD::descriptor(), "user_socket_id"), "uint64");
  EXPECT_EQ(typeOf(tm::MANAGER_WORLD_AUTH_KEY::descriptor(), "user_socket_id"), "int32");
  EXPECT_EQ(typeOf(tm::CLIENT_VANTOR_SELECT_WORLD::descriptor(), "world_id"), "uint32");
  EXPECT_EQ(typeOf(tm::_vantor_world_character_info::descriptor(), "world_id"), "int32");
  EXPECT_EQ(typeOf(tm::CLIENT_VANTOR_AUTH_LOGIN::descriptor(), "sdk_type"), "int32");
  EXPECT_EQ(typeOf(tm::FIREBASE_VANTOR_SERVICE_AUTH::descriptor(), "sdk_type"), "string");
  EXPECT_EQ(typeOf(tm::VANTOR_WORLD_GATEWAY_INFO::descriptor(), "auth_user_uid"), "uint32");
  // Both messages call the list world_list but hold different records. Descriptors are compared by
  // address, which works because each message type has a single descriptor.
  EXPECT_EQ(tm::VANTOR_CLIENT_SERVICE_AUTH_V3::descriptor()->FindFieldByName("world_list")->message_type(),
            tm::WORLD_INFO::descriptor());
  EXPECT_EQ(tm::VANTOR_CLIENT_SERVICE_AUTH_2::descriptor()->FindFieldByName("world_list")->message_type(),
            tm::WORLD_INFO_2::descriptor());
}

// Sets nothing but the index, so for values from 0 to 127 the record is two bytes. Inside a list
// it follows a length of 02, as in "2A 02 08 01".
tm::WORLD_INFO World(int index) {
  tm::WORLD_INFO world;
  world.set_index(index);
  return world;
}

// 36 characters plus two braces make 38, which is the length byte 26 in the encoding that carries
// this key.
const std::string kAuthKey = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// One row of the table: a label for the failure message, a function that builds and serializes a
// message, and the expected bytes in exactly the format that ToHex writes.
struct EncodingCase {
  const char* Name;
  std::function<std::string()> Encode;
  const char* Hex;
};

// Each field starts with a tag: number * 8 + wire type, where 0 is a varint and 2 is a length
// followed by that many bytes. So 08 is field 1 as a varint, and 1A is field 3 with a length.
TEST(PacketAuthSchemaTest, Encodings) {
  const EncodingCase cases[] = {
      {"WORLD_INFO with a few fields",
       [] {
         // Fields left unset leave no trace: after name (1A, field 3) the next tag is 30 for field
         // 6, then 50 for field 10.
         tm::WORLD_INFO m;
         m.set_index(2);
         m.set_state(1);
         m.set_name("One");
         m.set_recommend_server(5);
         m.set_congestion(1);
         return m.SerializeAsString();
       },
       "08 02 10 01 1A 03 4F 6E 65 30 05 50 01"},
      {"WORLD_INFO index set to 0 is written", [] { return World(0).SerializeAsString(); }, "08 00"},
      {"WORLD_INFO index absent", [] { return tm::WORLD_INFO().SerializeAsString(); }, ""},
      {"WORLD_INFO index -1", [] { return World(-1).SerializeAsString(); }, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"_vantor_world_character_info",
       [] {
         // 300 needs two varint bytes: its low seven bits are 44, or 2C, which becomes AC with the
         // continuation bit, and the rest is 2. The two 28s in a row are the level 40 and then the
         // tag of field 5.
         tm::_vantor_world_character_info m;
         m.set_world_id(1);
         m.set_class_id(3);
         m.set_name("Kim");
         m.set_level(40);
         m.set_last_login_date(300);
         return m.SerializeAsString();
       },
       "08 01 10 03 1A 03 4B 69 6D 20 28 28 AC 02"},
      {"VANTOR_CLIENT_WORLD_CHARACTER_INFO with one character",
       [] {
         // The record has the same 14 bytes as in the previous case, now behind tag 0A and the
         // length 0E.
         tm::VANTOR_CLIENT_WORLD_CHARACTER_INFO m;
         auto* c = m.add_character_info();
         c->set_world_id(1);
         c->set_class_id(3);
         c->set_name("Kim");
         c->set_level(40);
         c->set_last_login_date(300);
         return m.SerializeAsString();
       },
       "0A 0E 08 01 10 03 1A 03 4B 69 6D 20 28 28 AC 02"},
      {"CLIENT_VANTOR_AUTH_LOGIN writes email (7) last",
       [] {
         // The email is set second but written last, because output follows field numbers: 08, 2A,
         // 32, 3A are fields 1, 5, 6 and 7.
         tm::CLIENT_VANTOR_AUTH_LOGIN m;
         m.set_sdk_type(1);
         m.set_email("a");
         m.set_id_token("b");
         m.set_version("c");
         return m.SerializeAsString();
       },
       "08 01 2A 01 62 32 01 63 3A 01 61"},
      {"CLIENT_VANTOR_AUTH_LOGIN all seven in number order",
       [] {
         // The setters run in nearly reverse order to show that call order has no effect on the
         // bytes.
         tm::CLIENT_VANTOR_AUTH_LOGIN m;
         m.set_email("e");
         m.set_version("v");
         m.set_id_token("t");
         m.set_auth_user_id("u");
         m.set_device("d");
         m.set_os_type(2);
         m.set_sdk_type(1);
         return m.SerializeAsString();
       },
       "08 01 10 02 1A 01 64 22 01 75 2A 01 74 32 01 76 3A 01 65"},
      {"VANTOR_CLIENT_SERVICE_AUTH_ERROR result 1",
       [] {
         tm::VANTOR_CLIENT_SERVICE_AUTH_ERROR m;
         m.set_result(1);
         return m.SerializeAsString();
       },
       "08 01"},
      {"VANTOR_CLIENT_SERVICE_AUTH_ERROR result -1 takes ten varint bytes",
       [] {
         // A negative int32 is sign-extended to 64 bits before it is written. Nine bytes of seven
         // bits carry 63 ones, and the tenth carries the last.
         tm::VANTOR_CLIENT_SERVICE_AUTH_ERROR m;
         m.set_result(-1);
         return m.SerializeAsString();
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"VANTOR_CLIENT_SERVICE_AUTH_V3: create_account (4) before world_list (5)",
       [] {
         // Compare with the next case: the same four values are set, but here the flag has tag 20
         // and the list 2A, while there the list has 22 and the flag 28. The two messages can't
         // share one encoding.
         tm::VANTOR_CLIENT_SERVICE_AUTH_V3 m;
         m.set_user_uid(5);
         m.set_player_key("p");
         m.set_create_account(true);
         *m.add_world_list() = World(1);
         return m.SerializeAsString();
       },
       "10 05 1A 01 70 20 01 2A 02 08 01"},
      {"VANTOR_CLIENT_AUTH_SERVICE_LOGIN: world_list (4) before create_account (5)",
       [] {
         tm::VANTOR_CLIENT_AUTH_SERVICE_LOGIN m;
         m.set_user_uid(5);
         m.set_player_key("p");
         m.set_create_account(true);
         *m.add_world_list() = World(1);
         return m.SerializeAsString();
       },
       "10 05 1A 01 70 22 02 08 01 28 01"},
      {"user_uid with the top bit set",
       [] {
         // The value is 2 to the 63rd: nine groups of seven zero bits, each with the continuation
         // bit, then the single top bit.
         tm::VANTOR_CLIENT_SERVICE_AUTH_V3 m;
         m.set_user_uid(0x8000000000000000ULL);
         return m.SerializeAsString();
       },
       "10 80 80 80 80 80 80 80 80 80 01"},
      {"auth_user_uid 4294967295 is not sign-extended",
       [] {
         // An unsigned 32-bit maximum stops at five bytes: four groups hold 28 ones and the last
         // holds the remaining four, 0F. The same bits in an int32 would be -1 and take ten.
         tm::VANTOR_WORLD_GATEWAY_INFO m;
         m.set_auth_user_uid(4294967295u);
         return m.SerializeAsString();
       },
       "08 FF FF FF FF 0F"},
      {"CLIENT_VANTOR_SERVER_INFO has nothing to write", [] { return tm::CLIENT_VANTOR_SERVER_INFO().SerializeAsString(); },
       ""},
      {"VANTOR_CLIENT_SELECT_WORLD without a key: a scalar 0 is written",
       [] {
         // The unset key leaves out field 5 entirely, while the result 0 is present as "08 00".
         // Port 7000 is 54 * 128 + 88, so it is written as D8 36.
         tm::VANTOR_CLIENT_SELECT_WORLD m;
         m.set_result(0);
         m.set_world_id(2);
         m.set_ip("10.0.0.1");
         m.set_port(7000);
         return m.SerializeAsString();
       },
       "08 00 10 02 1A 08 31 30 2E 30 2E 30 2E 31 20 D8 36"},
      {"VANTOR_CLIENT_SELECT_WORLD with a 38-character key",
       [] {
         // The bytes of the previous case stay unchanged as a prefix; the key only adds tag 2A,
         // the length 26 and its characters.
         tm::VANTOR_CLIENT_SELECT_WORLD m;
         m.set_result(0);
         m.set_world_id(2);
         m.set_ip("10.0.0.1");
         m.set_port(7000);
         m.set_auth_key(kAuthKey);
         return m.SerializeAsString();
       },
       "08 00 10 02 1A 08 31 30 2E 30 2E 30 2E 31 20 D8 36 2A 26 "
       "7B 30 46 38 46 41 44 35 42 2D 44 39 43 42 2D 34 36 39 46 2D 41 31 36 35 2D 37 30 38 36 37 37 32 38 39 35 30 45 7D"},
      {"MANAGER_WORLD_AUTH_KEY user_socket_id -1",
       [] {
         tm::MANAGER_WORLD_AUTH_KEY m;
         m.set_user_socket_id(-1);
         return m.SerializeAsString();
       },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO with time_region 0 and empty lists",
       [] {
         // An empty list writes neither a tag nor a zero length, so a reader cannot tell it from a
         // list that was never touched.
         tm::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO m;
         m.set_account_uid(1);
         m.set_time_region(0);
         return m.SerializeAsString();
       },
       "08 01 10 00"},
      {"VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO: every world before every character",
       [] {
         // Worlds and characters are added alternately, but each list is written as a block in
         // field number order: both 1A entries, then both 22 entries. Within a list the order of
         // adding is kept.
         tm::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO m;
         m.set_account_uid(1);
         m.set_time_region(0);
         m.add_character_list()->set_level(7);
         *m.add_world_list() = World(1);
         m.add_character_list()->set_level(8);
         *m.add_world_list() = World(2);
         return m.SerializeAsString();
       },
       "08 01 10 00 1A 02 08 01 1A 02 08 02 22 02 20 07 22 02 20 08"},
      {"VANTOR_MANAGER_CANCEL_WAITING_INFO",
       [] {
         tm::VANTOR_MANAGER_CANCEL_WAITING_INFO m;
         m.set_world_id(2);
         m.set_user_uid(9);
         return m.SerializeAsString();
       },
       "08 02 10 09"},
  };
  // A mismatch does not end the loop, so one run shows every case that differs, by its label.
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(c.Encode()), c.Hex) << c.Name;
  }
  // Guards the constant itself, since the label and the length byte of the key case both count on
  // 38 characters.
  EXPECT_EQ(kAuthKey.size(), 38u);
}

// Parsing succeeds on input the schema doesn't know and keeps it for the next serialization, so a
// message can be read and written again without losing such fields.
TEST(PacketAuthSchemaTest, DecodingKeepsWhatTheSchemaDoesNotDefine) {
  {
    // Unknown field number 31 before a known field; written back after the known fields.
    tm::WORLD_INFO m;
    // The tag F8 01 is 120 + 1 * 128 = 248, which is 31 * 8 with wire type 0, and 07 is its value.
    ASSERT_TRUE(m.ParsePartialFromString(FromHexString("F8 01 07 08 02")));
    EXPECT_EQ(m.index(), 2);
    ASSERT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
    EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field(0).number(), 31);
    EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field(0).varint(), 7u);
    EXPECT_EQ(ToHex(m.SerializeAsString()), "08 02 F8 01 07");
  }
  {
    // A known number with the wrong wire type is an unknown field, not an error.
    tm::WORLD_INFO m;
    // 0A is field 1 with a length instead of the varint that index expects; the length is 1 and
    // the content is 00.
    ASSERT_TRUE(m.ParsePartialFromString(FromHexString("0A 01 00")));
    EXPECT_FALSE(m.has_index());
    EXPECT_EQ(ToHex(m.SerializeAsString()), "0A 01 00");
  }
  {
    tm::WORLD_INFO m;
    // When a singular field occurs twice in the input, the last value wins.
    ASSERT_TRUE(m.ParsePartialFromString(FromHexString("08 01 08 02")));
    EXPECT_EQ(m.index(), 2);
  }
  {
    tm::WORLD_INFO zero;
    ASSERT_TRUE(zero.ParsePartialFromString(FromHexString("08 00")));
    // The getter returns 0 both for a stored 0 and for an absent field, so only has_index() tells
    // the two apart.
    EXPECT_TRUE(zero.has_index());
    EXPECT_EQ(zero.index(), 0);
    tm::WORLD_INFO absent;
    // Empty input is a valid message with nothing set, not a parse error.
    ASSERT_TRUE(absent.ParsePartialFromString(""));
    EXPECT_FALSE(absent.has_index());
    EXPECT_EQ(absent.index(), 0);
  }
  {
    // sdk_type is text in this message: an integer under its number is kept aside.
    tm::FIREBASE_VANTOR_SERVICE_AUTH m;
    // 18 is field 3 as a varint. Code that looks only at sdk_type() would see empty text, with no
    // sign that a number had arrived.
    ASSERT_TRUE(m.ParsePartialFromString(FromHexString("18 07")));
    EXPECT_FALSE(m.has_sdk_type());
    EXPECT_EQ(m.sdk_type(), "");
    EXPECT_EQ(ToHex(m.SerializeAsString()), "18 07");
  }
  {
    // Messages without fields keep every byte and write them back unchanged.
    const std::string bytes = FromHexString("08 05 12 03 61 62 63 F8 01 07");
    tm::CLIENT_VANTOR_CANCEL_WAITING_INFO cancel;
    ASSERT_TRUE(cancel.ParsePartialFromString(bytes));
    EXPECT_EQ(cancel.SerializeAsString(), bytes);
    tm::CLIENT_VANTOR_CHARACTER_INFO characters;
    ASSERT_TRUE(characters.ParsePartialFromString(bytes));
    EXPECT_EQ(characters.SerializeAsString(), bytes);
  }
  {
    tm::CLIENT_VANTOR_SELECT_WORLD m;
    ASSERT_TRUE(m.ParsePartialFromString(FromHexString("08 05")));
    EXPECT_EQ(m.world_id(), 5u);
    tm::CLIENT_VANTOR_SELECT_WORLD wrongType;
    // The wrong wire type does not fail the parse, so a caller has to check has_world_id() before
    // using the value; world_id() alone would read as 0.
    ASSERT_TRUE(wrongType.ParsePartialFromString(FromHexString("0A 01 05")));
    EXPECT_FALSE(wrongType.has_world_id());
    EXPECT_EQ(ToHex(wrongType.SerializeAsString()), "0A 01 05");
  }
  {
    // 64 bits in one message, 32 in another, under the same field name.
    tm::WORLD_VANTOR_SELECT_WORLD wide;
    // The value needs 33 bits. If it passed through a 32-bit field on the way, it would come back
    // as 5.
    wide.set_user_socket_id((1ULL << 32) + 5);
    tm::WORLD_VANTOR_SELECT_WORLD back;
    ASSERT_TRUE(back.ParsePartialFromString(wide.SerializeAsString()));
    EXPECT_EQ(back.user_socket_id(), (1ULL << 32) + 5);
  }
}

// Merging joins lists but replaces single values, so merging is not the same as assigning: what
// the target's list already held stays in front.
TEST(PacketAuthSchemaTest, MergeAppendsListsAndCopyIsDeep) {
  tm::VANTOR_CLIENT_SERVICE_AUTH_V3 target;
  *target.add_world_list() = World(1);
  tm::VANTOR_CLIENT_SERVICE_AUTH_V3 source;
  *source.add_world_list() = World(2);
  *source.add_world_list() = World(3);
  source.set_user_uid(7);
  target.MergeFrom(source);
  // The target's own world 1 comes first, followed by worlds 2 and 3 from the source, which puts 3
  // at position 2.
  ASSERT_EQ(target.world_list_size(), 3);
  EXPECT_EQ(target.world_list(2).index(), 3);
  EXPECT_EQ(target.user_uid(), 7u);

  // The copy owns its list entries. Changing its first world to 99 must leave the target's at 1,
  // so a copy can be edited without touching the message it came from.
  tm::VANTOR_CLIENT_SERVICE_AUTH_V3 copy(target);
  copy.mutable_world_list(0)->set_index(99);
  EXPECT_EQ(target.world_list(0).index(), 1);
}

}  // namespace
}  // namespace VantorServer
