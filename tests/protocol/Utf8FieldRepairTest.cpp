/*
 * Feeds encoded messages with broken text through Utf8FieldRepair and compares the bytes that come
 * back. The fixture builds its own Node type at run time, and Repaired takes one hex string
 * through parsing, repair and encoding. A second test checks that concurrent lookups for one type
 * end up with the same repair object.
 */
#include "protocol/Utf8FieldRepair.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/HexBytes.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {
namespace {

using Testing::FromHexString;
using Testing::ToHex;
namespace pb = google::protobuf;

// A schema with every kind of field the repair must find: singular and repeated strings,
// bytes (left alone), and the type itself nested singly and in a list.
constexpr const char* kNodeSchema = R"(
  name: "repair_node.proto"
  package: "RepairTest"
  syntax: "proto2"
  message_type {
    name: "Node"
    field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "texts" number: 2 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "raw" number: 3 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "child" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".RepairTest.Node" }
    field { name: "children" number: 5 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".RepairTest.Node" }
    field { name: "number" number: 6 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
)";

class Utf8FieldRepairTest : public testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kNodeSchema, &file));
    // BuildFile returns null if the schema is wrong; the descriptor looked up next belongs to the
    // pool.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    node_ = pool_.FindMessageTypeByName("RepairTest.Node");
    ASSERT_NE(node_, nullptr);
  }

  // Decodes the bytes as a Node, repairs it and encodes it again; both ways of repairing,
  // with a scan of the encoding first and without, must give the same result.
  std::string Repaired(const std::string& hex) {
    const std::string bytes = FromHexString(hex);
    std::string results[2];
    for (const bool scanFirst : {false, true}) {
      // A new message for each pass, since Apply changes it in place.
      std::unique_ptr<pb::Message> message(factory_.GetPrototype(node_)->New());
      // The proto2 parser keeps invalid UTF-8 in string fields, so the broken bytes reach the
      // repair.
      EXPECT_TRUE(message->ParsePartialFromString(bytes)) << hex;
      const Utf8FieldRepair& repair = Utf8FieldRepair::For(node_);
      if (scanFirst) {
        repair.Apply(*message, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      } else {
        repair.Apply(*message);
      }
      // The bool serves as the index: 0 without the scan, 1 with it.
      results[scanFirst] = ToHex(message->SerializePartialAsString());
    }
    EXPECT_EQ(results[0], results[1]);
    return results[1];
  }

  // Declared before the factory and so destroyed after it: the factory's prototypes use
  // descriptors that the pool owns.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* node_ = nullptr;
};

TEST_F(Utf8FieldRepairTest, ReplacesInvalidTextInEveryStringFieldAndNothingElse) {
  struct Case {
    const char* Name;
    const char* Input;
    const char* Expected;
  };
  // Lengths grow with the text: in 22 03 0A 01 80 the text goes from 1 to 3 bytes and the outer
  // length from 3 to 5. FF FE gives two replacements, the cut-short sequence E2 82 only one.
  // Output follows the field numbers with unknown fields last, so some cases come back in another
  // order.
  const Case cases[] = {
      {"valid text", "0A 03 61 C3 A9", "0A 03 61 C3 A9"},
      {"empty text", "0A 00", "0A 00"},
      {"singular", "0A 02 FF FE", "0A 06 EF BF BD EF BF BD"},
      {"each element of a list", "12 02 6F 6B 12 01 C0 12 00", "12 02 6F 6B 12 03 EF BF BD 12 00"},
      {"bytes stay as they are", "1A 02 FF FE", "1A 02 FF FE"},
      {"nested", "22 03 0A 01 80", "22 05 0A 03 EF BF BD"},
      {"nested in a list, two levels down", "2A 00 2A 06 22 04 0A 02 E2 82 30 07",
       "2A 00 2A 07 22 05 0A 03 EF BF BD 30 07"},
      // Unknown fields are written back exactly as they came.
      {"unknown field", "4A 01 FF 0A 01 FF", "0A 03 EF BF BD 4A 01 FF"},
      {"a string number with another wire type", "08 05", "08 05"},
      {"a number field with the wrong wire type", "32 01 FF 0A 01 41", "0A 01 41 32 01 FF"},
      {"invalid text after many valid fields", "30 96 01 0A 01 41 1A 01 FF 22 00 12 01 42 12 01 FF",
       "0A 01 41 12 01 42 12 03 EF BF BD 1A 01 FF 22 00 30 96 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Repaired(c.Input), c.Expected);
  }
}

TEST_F(Utf8FieldRepairTest, LookupFromManyThreadsGivesOneRepair) {
  std::vector<const Utf8FieldRepair*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element, so no lock is needed, and the joins come before the reading.
    threads.emplace_back([&, i] { seen[i] = &Utf8FieldRepair::For(node_); });
  }
  for (auto& thread : threads) thread.join();
  for (const Utf8FieldRepair* repair : seen) EXPECT_EQ(repair, seen[0]);
}

}  // namespace
}  // namespace VantorServer
