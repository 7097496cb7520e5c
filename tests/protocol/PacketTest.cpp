/*
 * Pins the 17-byte packet header and the payload behind it, byte by byte and in both directions.
 * Packet::Create turns a command, an optional protobuf message and a value into a frame; the
 * constructor takes over received bytes, and DeserializePayload parses what follows the header.
 * Bytes 0 to 3 hold the size, 4 the sender kind, 5 and 6 the command, 7 to 14 the value, 15 a
 * reserved byte and 16 the flag. Expected frames are written out as hex, so a layout change shows
 * even if writing and reading change together.
 */
#include "protocol/Packet.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/HexBytes.h"
#include "protocol/PacketException.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {
namespace {

using Testing::FromHex;
using Testing::ToHex;
namespace tm = TavoMobile;

// Casts without checking, so that tests can use commands the list has no name for, such as 100 and
// 60676.
PacketType Command(unsigned value) { return static_cast<PacketType>(value); }

TEST(PacketTest, HeartbeatFrame) {
  const Packet packet = Packet::Create(PacketType::VANTOR_CLIENT_HEARTBEAT, 0);
  // Size 17 is 0x11, and command 28037 is 0x6D85, stored low byte first as 85 6D. The name does
  // not start with CLIENT_, hence kind 5 in byte 4.
  EXPECT_EQ(ToHex(packet.Data()), "11 00 00 00 05 85 6D 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(packet.Size(), 17);
  EXPECT_EQ(packet.Command(), PacketType::VANTOR_CLIENT_HEARTBEAT);
  EXPECT_EQ(ToHex(packet.GetHeaderBytes()), ToHex(packet.Data()));
}

TEST(PacketTest, AuthErrorFrame) {
  tm::VANTOR_CLIENT_SERVICE_AUTH_ERROR error;
  error.set_result(1);
  const Packet packet = Packet::Create(PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, error, 0);
  EXPECT_EQ(packet.Size(), 19);
  // The payload 08 01 is field 1 as a varint with the value 1; those two bytes raise the size to
  // 19, 0x13.
  EXPECT_EQ(ToHex(packet.Data()), "13 00 00 00 05 97 00 00 00 00 00 00 00 00 00 00 00 08 01");
}

// Protobuf writes nothing for unset fields, so the payload is empty and the frame is as long as
// one created without a message.
TEST(PacketTest, MessageWithNothingSetIsHeaderOnly) {
  const Packet packet = Packet::Create(PacketType::VANTOR_CLIENT_SELECT_WORLD, tm::VANTOR_CLIENT_SELECT_WORLD(), 0);
  EXPECT_EQ(packet.Size(), 17);
  EXPECT_EQ(packet.Data().size(), 17u);
}

TEST(PacketTest, HeaderFieldsAreLittleEndianInOrder) {
  const Packet packet = Packet::Create(Command(0x0102), 0x0807060504030201LL);
  // The eight bytes of the value all differ, so a swapped or shifted byte would show. Command
  // 0x0102 goes out as 02 01.
  EXPECT_EQ(ToHex(packet.Data()), "11 00 00 00 05 02 01 01 02 03 04 05 06 07 08 00 00");
  EXPECT_EQ(packet.HeaderValue(), 0x0807060504030201LL);
  EXPECT_EQ(packet.Reserved(), 0);
  EXPECT_FALSE(packet.Flag());
}

// The kind is 0 for a name that starts with CLIENT_ and 5 for any other, the name being the
// command's or, if there is one, the message's.
TEST(PacketTest, SenderKind) {
  struct Case {
    const char* Name;
    std::uint8_t Actual;
    std::uint8_t Expected;
  };
  const Case cases[] = {
      // Header-only packets test the command's text form.
      {"CLIENT_VANTOR_HEARTBEAT", Packet::Create(PacketType::CLIENT_VANTOR_HEARTBEAT, 0).SenderKind(), 0},
      {"first of the client block", Packet::Create(Command(60000), 0).SenderKind(), 0},
      {"last of the client block", Packet::Create(Command(60675), 0).SenderKind(), 0},
      {"unnamed 60676", Packet::Create(Command(60676), 0).SenderKind(), 5},
      {"unnamed 100", Packet::Create(Command(100), 0).SenderKind(), 5},
      {"VANTOR_CLIENT_HEARTBEAT", Packet::Create(PacketType::VANTOR_CLIENT_HEARTBEAT, 0).SenderKind(), 5},
      {"lower-case name", Packet::Create(PacketType::_packet_macro_world_request_server_info, 0).SenderKind(), 5},
      // Packets with a message test the message's own name, whatever the command.
      {"client message under a server command",
       Packet::Create(PacketType::VANTOR_CLIENT_SELECT_WORLD, tm::CLIENT_VANTOR_SELECT_WORLD(), 0).SenderKind(), 0},
      {"server message under a client command",
       Packet::Create(PacketType::CLIENT_VANTOR_SELECT_WORLD, tm::VANTOR_CLIENT_SELECT_WORLD(), 0).SenderKind(), 5},
      {"record", Packet::Create(PacketType::NONE, tm::WORLD_INFO(), 0).SenderKind(), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Actual, c.Expected) << c.Name;
  // The prefix includes the underscore and is case-sensitive: CLIENT_ alone is enough, CLIENT
  // without it is not.
  EXPECT_EQ(Packet::SenderKindFor("CLIENT_"), 0);
  EXPECT_EQ(Packet::SenderKindFor("client_VANTOR"), 5);
  EXPECT_EQ(Packet::SenderKindFor("Client_VANTOR"), 5);
  EXPECT_EQ(Packet::SenderKindFor("CLIENT"), 5);
}

TEST(PacketTest, TooShortHeaderIsRefused) {
  // 16 is one byte short of a header, so the limit itself is tested along with the empty frame.
  for (const std::size_t length : {0u, 1u, 5u, 16u}) {
    try {
      Packet packet(std::vector<std::uint8_t>(length, 0x11));
      ADD_FAILURE() << length << " bytes accepted";
    } catch (const PacketException& e) {
      EXPECT_STREQ(e.what(), "Header is too short");
    }
  }
}

TEST(PacketTest, HeaderOnlyFrameDecodesToAnEmptyMessage) {
  Packet packet(FromHex("11 00 00 00 00 53 EB 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(packet.Command(), PacketType::CLIENT_VANTOR_HEARTBEAT);
  const auto select = packet.DeserializePayload<tm::CLIENT_VANTOR_SELECT_WORLD>();
  EXPECT_FALSE(select.has_world_id());
  EXPECT_EQ(select.ByteSizeLong(), 0u);
}

TEST(PacketTest, ReceivedFrameIsKeptNotCopied) {
  std::vector<std::uint8_t> frame = FromHex("13 00 00 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05");
  // The address is taken before the move. Moving a vector hands over its buffer, so equal
  // addresses afterwards prove that the packet did not copy the frame.
  const std::uint8_t* bytes = frame.data();
  Packet packet(std::move(frame));
  EXPECT_EQ(packet.Data().data(), bytes);
  EXPECT_EQ(packet.Payload().data(), bytes + 17);
  EXPECT_EQ(packet.Command(), PacketType::CLIENT_VANTOR_SELECT_WORLD);
  EXPECT_EQ(packet.DeserializePayload<tm::CLIENT_VANTOR_SELECT_WORLD>().world_id(), 5u);
}

// Nothing but the command and the bytes after the header matters in a received frame.
TEST(PacketTest, ReceivedHeaderFieldsOtherThanTheCommandChangeNothing) {
  const char* frames[] = {
      "13 00 00 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05",  // as a client sends it
      "64 00 00 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05",  // size says 100
      "05 00 00 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05",  // size says 5
      "13 00 FF 7F 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05",  // high half of size set
      "13 00 00 00 05 65 EA FF FF FF FF FF FF FF FF 07 01 08 05",  // kind, value, reserved, flag
  };
  for (const char* hex : frames) {
    Packet packet(FromHex(hex));
    EXPECT_EQ(packet.Command(), PacketType::CLIENT_VANTOR_SELECT_WORLD) << hex;
    EXPECT_EQ(packet.DeserializePayload<tm::CLIENT_VANTOR_SELECT_WORLD>().world_id(), 5u) << hex;
  }
  // The getters still report the bytes as received: kind 5 comes from byte 4 even though Create
  // would give this CLIENT_ command 0, and eight FF bytes read as a signed value give -1.
  Packet packet(FromHex(frames[4]));
  EXPECT_EQ(packet.SenderKind(), 5);
  EXPECT_EQ(packet.HeaderValue(), -1);
  EXPECT_EQ(packet.Reserved(), 7);
  EXPECT_TRUE(packet.Flag());
}

TEST(PacketTest, RoundTripThroughAFrame) {
  tm::VANTOR_CLIENT_SERVICE_AUTH_V3 reply;
  reply.set_user_uid(1234567890123ULL);
  reply.set_player_key("player");
  for (int i = 0; i < 3; ++i) {
    auto* world = reply.add_world_list();
    world->set_index(i + 1);
    world->set_name("World " + std::to_string(i + 1));
    world->set_ip("10.0.0." + std::to_string(i + 1));
    world->set_port(7000 + i);
  }
  Packet sent = Packet::Create(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3, reply, 0);
  EXPECT_EQ(static_cast<std::size_t>(sent.Size()), 17 + reply.ByteSizeLong());
  const std::string payload = reply.SerializeAsString();
  EXPECT_EQ(ToHex(sent.Payload()), ToHex(payload));

  // ReleaseData is called on an rvalue and gives up the frame, so sent must not be used after
  // this; its payload was compared before.
  Packet received(std::move(sent).ReleaseData());
  EXPECT_EQ(received.Command(), PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3);
  EXPECT_EQ(received.DeserializePayload<tm::VANTOR_CLIENT_SERVICE_AUTH_V3>().SerializeAsString(), payload);
}

TEST(PacketTest, MalformedPayloadThrowsNamingTheMessage) {
  const char* payloads[] = {
      "08",                                // varint cut short
      "0A 05 61 62",                       // length past the end
      "0A",                                // length missing
      "00",                                // tag 0
      "08 FF FF FF FF FF FF FF FF FF FF 01",  // varint longer than ten bytes
      "0B",                                // start-group with no end
  };
  for (const char* hex : payloads) {
    // Built anew in each pass because the frame is moved into the packet. Its size field stays 0,
    // which reading ignores.
    std::vector<std::uint8_t> frame = FromHex("00 00 00 00 00 64 EA 00 00 00 00 00 00 00 00 00 00");
    const auto payload = FromHex(hex);
    frame.insert(frame.end(), payload.begin(), payload.end());
    Packet packet(std::move(frame));
    try {
      packet.DeserializePayload<tm::CLIENT_VANTOR_SERVICE_AUTH>();
      ADD_FAILURE() << hex << " parsed";
    } catch (const PayloadParseException& e) {
      EXPECT_EQ(e.MessageName(), "CLIENT_VANTOR_SERVICE_AUTH");
      EXPECT_NE(std::string(e.what()).find("CLIENT_VANTOR_SERVICE_AUTH"), std::string::npos) << e.what();
    }
  }
  // Callers that only know the standard hierarchy can still catch it.
  Packet packet(FromHex("12 00 00 00 00 64 EA 00 00 00 00 00 00 00 00 00 00 08"));
  EXPECT_THROW(packet.DeserializePayload<tm::CLIENT_VANTOR_SERVICE_AUTH>(), std::runtime_error);
}

// Received text is UTF-8: raw invalid bytes must not reach a statement parameter or a log line.
TEST(PacketTest, InvalidUtf8InReceivedTextBecomesReplacementCharacters) {
  const std::string header = "00 00 00 00 00 64 EA 00 00 00 00 00 00 00 00 00 00 ";
  Packet auth(FromHex(header + "0A 02 FF FE 12 02 6F 6B 18 01"));
  const auto request = auth.DeserializePayload<tm::CLIENT_VANTOR_SERVICE_AUTH>();
  // Neither FF nor FE can occur in UTF-8, so each becomes its own U+FFFD, EF BF BD, and two bytes
  // grow to six.
  EXPECT_EQ(ToHex(request.player_key()), "EF BF BD EF BF BD");
  EXPECT_EQ(request.token_id(), "ok");
  EXPECT_EQ(request.os_type(), 1);

  // A reply read back (as a test client does) has its records repaired too.
  Packet list(FromHex(header + "22 06 08 01 1A 02 C3 28"));
  // The header still carries command 60004: the template argument alone picks the message type,
  // and the command is not compared with it.
  const auto reply = list.DeserializePayload<tm::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>();
  ASSERT_EQ(reply.character_list_size(), 1);
  // C3 opens a two-byte sequence, but 28 cannot continue it. Only C3 is replaced; 28, a valid
  // character by itself, is kept.
  EXPECT_EQ(ToHex(reply.character_list(0).name()), "EF BF BD 28");
}

TEST(PacketTest, FrameLongerThanTheSizeFieldCanSayIsRefused) {
  tm::VANTOR_CLIENT_SELECT_WORLD reply;
  // Tag (1) + length varint (3) + text: 65,514 bytes of text make a 65,535-byte frame.
  reply.set_auth_key(std::string(65514, 'k'));
  // 17 + 1 + 3 + 65,514 = 65,535, the largest size two bytes can hold.
  EXPECT_EQ(Packet::Create(PacketType::VANTOR_CLIENT_SELECT_WORLD, reply, 0).Data().size(), 65535u);
  reply.set_auth_key(std::string(65515, 'k'));
  // One more character makes 65,536 bytes, which would read as 0 in two bytes; Create throws
  // instead of writing a wrapped size.
  EXPECT_THROW(Packet::Create(PacketType::VANTOR_CLIENT_SELECT_WORLD, reply, 0), PacketException);
}

TEST(PacketTest, LibraryDoesNotWriteToTheConsole) {
  // Capture has to start before the first log call. Protobuf's default handler writes to stderr,
  // so empty output means that it has been silenced for errors and warnings.
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "this line must go nowhere";
  GOOGLE_LOG(WARNING) << "nor this one";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace VantorServer
