// Bodies cut and damaged at random (a fixed seed) through the body decoder, the JSON reader
// and both form formats: each either reads, into valid UTF-8 texts, or fails with its own
// read failure; nothing else escapes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "api/ApiModels.h"
#include "api/FormReader.h"
#include "api/JsonModelReader.h"
#include "api/RequestBodyText.h"

namespace VantorServer::Api {
namespace {

// The text with a few bytes replaced, inserted or dropped, or cut short.
std::string Damage(const std::string& text, std::mt19937& random) {
  std::string out = text;
  // One to four edits. The loop also stops once the text is empty, since the modulo by its size
  // below would then divide by zero.
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const std::size_t at = random() % out.size();
    switch (random() % 4) {
      case 0: out[at] = static_cast<char>(random() % 256); break;
      // The literal has 17 characters, one of them a NUL, and index 17 is its terminator. All 18
      // indexes are therefore in range, and two of them insert a NUL.
      case 1: out.insert(at, 1, "{}[]\",:\\\0u-+%=&\r\n"[random() % 18]); break;
      case 2: out.erase(at, 1); break;
      // A cut at position 0 empties the text, which ends the loop.
      default: out.resize(at); break;
    }
  }
  return out;
}

constexpr int kRounds = 20'000;

TEST(MalformedInputTest, JsonBodiesReadOrFailCleanly) {
  // One seed for each way in: plain UTF-8, UTF-8 behind a mark, and UTF-16 little endian. The last
  // needs its length, 2 bytes of mark and 16 characters of 2 bytes, because of the NULs inside.
  const std::string seeds[] = {
      R"({"UserAgent":"ua","Channel":"c","DeviceID":"d\u00e9","AccessToken":null,"x":[1,{"y":-2.5e3}],"FCMToken":"\ud83d\ude00"})",
      "\xEF\xBB\xBF{\"DeviceID\":\"a\"}",
      std::string("\xFF\xFE{\0\"\0D\0e\0v\0i\0c\0e\0I\0D\0\"\0:\0\"\0x\0\"\0}\0", 34),
  };
  // The standard fixes the generator's sequence for a given seed, so a failing round comes back on
  // the next run.
  std::mt19937 random(12345);
  int read = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string body = Damage(seeds[i % std::size(seeds)], random);
    // Decoding is inside the try as well. An exception of another type is not caught below and
    // fails the test.
    try {
      const auto model = JsonModelReader::Read<UserDevice>(RequestBodyText::Decode(body));
      // Counted before the model is looked at, as a read that gives no model is still a successful
      // read.
      ++read;
      if (model) {
        for (const auto* text : {&model->UserAgent, &model->Channel, &model->DeviceID, &model->FCMToken}) {
          if (*text) {
            EXPECT_TRUE(JsonModelReader::IsValidUtf8(**text));
          }
        }
      }
    } catch (const JsonReadException&) {
    }
  }
  // Without this the test would also pass if every body were refused and no text were ever
  // checked.
  EXPECT_GT(read, 0);
}

TEST(MalformedInputTest, FormsReadOrFailCleanly) {
  const std::string urlEncoded = "account=a%C3%A9+b&password=p%00%27&x=&&y";
  // The parts differ on purpose in form: a quoted and an unquoted name, a bare quote inside a
  // value, an empty filename.
  const std::string multipart =
      "--bnd\r\nContent-Disposition: form-data; name=\"account\"\r\n\r\nal\"ice\r\n"
      "--bnd\r\nContent-Disposition: form-data; name=password; filename=\"\"\r\nContent-Type: text/plain\r\n\r\npw\r\n"
      "--bnd--\r\n";
  std::mt19937 random(54321);
  int read = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Odd rounds take the multipart body. Only the body is damaged; the content type and its
    // boundary stay intact.
    const bool isMultipart = i % 2 != 0;
    const std::string body = Damage(isMultipart ? multipart : urlEncoded, random);
    try {
      const FormCollection form = isMultipart ? FormReader::Read("multipart/form-data; boundary=bnd", body)
                                              : FormReader::Read("application/x-www-form-urlencoded", body);
      ++read;
      for (const auto& [name, value] : form.Fields()) {
        EXPECT_TRUE(JsonModelReader::IsValidUtf8(name));
        EXPECT_TRUE(JsonModelReader::IsValidUtf8(value));
      }
    } catch (const FormReadException&) {
    }
  }
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace VantorServer::Api
