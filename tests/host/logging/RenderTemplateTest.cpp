/*
 * Checks how log message templates are turned into text and how points in time are broken into
 * calendar parts and formatted. The process time zone is set while globals are initialised, before
 * the tests run, because the expected local times depend on it. Template tests mostly go through a
 * small helper that wraps plain C++ arguments as log values, and compare the returned string
 * exactly. The date tests call the conversion functions directly, on the same fixed moment where
 * local and UTC hours differ.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/DateTimeFormat.h"
#include "host/logging/Logger.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// Local time is two hours ahead of UTC, with no daylight saving, so that local and UTC
// renderings can be told apart.
const bool kZoneSet = [] {
  // POSIX zone strings count the offset westward, so the minus sign in "-02" means two hours ahead
  // of UTC. The last argument replaces a TZ already set in the environment, which would otherwise
  // shift the expected hours.
  setenv("TZ", "TST-02", 1);
  // Makes the C library take up the changed TZ.
  tzset();
  // The value only gives the constant an initialiser, so that the lambda runs at start-up.
  return true;
}();

// 14 December 2026, 19:18:01.1234567 UTC = 21:18:01 local.
const system_clock::time_point kMoment =
    sys_days{std::chrono::year{2026} / 12 / 14} + 19h + 18min + 1s + std::chrono::microseconds(123456);

template <class... A>
std::string Render(std::optional<std::string_view> text, const A&... args) {
  // The braces keep the arguments in call order, which matters because holes are filled by
  // position. A call without arguments would give an empty list, which RenderTemplate treats
  // differently.
  const std::vector<LogValue> values{LogValue(args)...};
  return RenderTemplate(text, values);
}

// Actual is already rendered when the table is built, so every rendering runs before the first
// comparison.
struct Case {
  std::string Name;
  std::string Actual;
  std::string Expected;
};

TEST(RenderTemplateTest, FillsHolesByPositionAndFormatsValues) {
  // Typed, since a bare std::nullopt would not say which kind of value is absent.
  const std::optional<int> none;
  const std::vector<int> numbers{1, 2, 3};
  const std::vector<std::string> words{"a", "b"};
  const std::vector<std::optional<int>> gaps{1, std::nullopt};
  const std::vector<int> empty;
  // The format applies before the alignment: 42 in {Value,6:D4} becomes "0042", then gets two
  // spaces to reach six characters. Width counts characters, not bytes: the two-byte \xC3\xA9 gets
  // two spaces at width 3. A negative int in hexadecimal shows 64 bits, hence sixteen F digits for
  // -1.
  const Case cases[] = {
      {"two holes", Render("User Login({Username}, {ipAddress}) => OK", "alice", "10.0.0.1"),
       "User Login(alice, 10.0.0.1) => OK"},
      {"names do not matter, order does", Render("{B} then {A}", 1, 2), "1 then 2"},
      {"same name twice takes two arguments", Render("{X}-{X}", "a", "b"), "a-b"},
      {"escaped braces", Render("{{literal}} {Value} }}", 5), "{literal} 5 }"},
      {"escaped braces around a hole", Render("{{{Value}}}", 5), "{5}"},
      {"absent value", Render("Key {Key}", nullptr), "Key (null)"},
      {"empty optional", Render("Key {Key}", none), "Key (null)"},
      {"null text", Render("Key {Key}", static_cast<const char*>(nullptr)), "Key (null)"},
      {"bool", Render("{A} {B}", true, false), "True False"},
      {"negative and unsigned", Render("{A} {B}", -42, 18446744073709551615ULL), "-42 18446744073709551615"},
      {"sequence", Render("Ids: {Ids}", numbers), "Ids: 1, 2, 3"},
      {"sequence of text", Render("{Words}", words), "a, b"},
      {"sequence with absent element", Render("{Gaps}", gaps), "1, (null)"},
      {"empty sequence", Render("[{Items}]", empty), "[]"},
      {"right aligned", Render("[{Value,5}]", 42), "[   42]"},
      {"left aligned", Render("[{Value,-5}]", 42), "[42   ]"},
      {"alignment narrower than value", Render("[{Value,2}]", "wide"), "[wide]"},
      {"alignment of absent value", Render("[{Value,8}]", nullptr), "[  (null)]"},
      {"alignment counts characters", Render("[{Value,3}]", "\xC3\xA9"), "[  \xC3\xA9]"},
      {"alignment and format", Render("[{Value,6:D4}]", 42), "[  0042]"},
      {"decimal digits", Render("{Value:D5}", -42), "-00042"},
      {"hexadecimal", Render("{A:X} {B:x4}", 255, 10), "FF 000a"},
      {"hexadecimal of negative", Render("{A:X}", -1), "FFFFFFFFFFFFFFFF"},
      {"grouped", Render("{A:N0} {B:N}", 1234567, -1000), "1,234,567 -1,000.00"},
      {"fixed point of integer", Render("{A:F1}", 3), "3.0"},
      {"unknown number format", Render("{A:Q}", 7), "7"},
      {"text ignores format", Render("{A:D5}", "abc"), "abc"},
      {"double shortest", Render("{A} {B} {C}", 0.1, 2.5, -60.0), "0.1 2.5 -60"},
      {"double round trip", Render("{A}", 1.0 / 3.0), "0.3333333333333333"},
      {"double large", Render("{A} {B}", 1e15, 123456789012345.0), "1E+15 123456789012345"},
      {"double small", Render("{A} {B}", 0.0001, 0.00001), "0.0001 1E-05"},
      {"double seventeen digits", Render("{A}", 12345678901234568.0), "12345678901234568"},
      {"double fixed", Render("{A:F2} {B:N1}", 3.14159, 12345.67), "3.14 12,345.7"},
      {"float", Render("{A}", 1.5f), "1.5"},
      {"time default is local general form", Render("{At}", kMoment), "12/14/2026 21:18:01"},
      {"time custom", Render("{At:yyyy-MM-dd HH:mm:ss}", kMoment), "2026-12-14 21:18:01"},
      {"time fractions and names", Render("{At:ddd dd MMM yy h:mm:ss.fff tt}", kMoment),
       "Mon 14 Dec 26 9:18:01.123 PM"},
      {"time trimmed fraction", Render("{At:ss.FFFF}", sys_days{std::chrono::year{2026} / 1 / 1} + 5s), "05"},
      {"time literals", Render("{At:'Day' d 'of' M, \\y}", kMoment), "Day 14 of 12, y"},
      {"time offset", Render("{At:zzz K}", kMoment), "+02:00 +02:00"},
      {"time standard sortable", Render("{At:s}", kMoment), "2026-12-14T21:18:01"},
      {"time round trip", Render("{At:o}", kMoment), "2026-12-14T21:18:01.1234560+02:00"},
      {"utc time", Render("{At}", UtcTime{kMoment}), "12/14/2026 19:18:01"},
      {"utc time round trip", Render("{At:o}", UtcTime{kMoment}), "2026-12-14T19:18:01.1234560Z"},
      {"more holes than arguments keeps the hole", Render("{A} {B,3:D2}", 1), "1 {B,3:D2}"},
      {"extra arguments are ignored", Render("{A}", 1, 2), "1"},
      {"empty hole name", Render("<{}>", 9), "<9>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Actual, c.Expected) << c.Name;
}

TEST(RenderTemplateTest, WithoutArgumentsTheTemplateIsUsedUnchanged) {
  // With no arguments the text is not parsed at all: doubled braces stay doubled and the unclosed
  // one is harmless.
  EXPECT_EQ(RenderTemplate("Raw {Name} and {{braces}} and {", {}), "Raw {Name} and {{braces}} and {");
}

TEST(RenderTemplateTest, MissingTemplateRendersNullMarker) {
  // The marker for a missing template has square brackets, unlike the "(null)" of an absent value,
  // and appears with or without arguments.
  EXPECT_EQ(Render(std::nullopt, 1), "[null]");
  EXPECT_EQ(RenderTemplate(std::nullopt, {}), "[null]");
}

TEST(RenderTemplateTest, MalformedTemplateIsShownAsWritten) {
  // One bad spot leaves the whole text unrendered, even where it also has a valid hole, as in
  // "Lone } brace {A}".
  const char* const templates[] = {
      "Unclosed {Name",     "Lone } brace {A}", "Brace in hole {A{B}", "{A,} bad alignment", "{A,x} bad alignment",
      "{A,99999999} wide",  "{A:{x}} brace in format", "{",  "}",
  };
  // The argument is needed: without one, any template comes back unchanged and the check would
  // prove nothing.
  for (const char* text : templates) EXPECT_EQ(Render(text, 1), text) << text;
}

TEST(DateTimeFormatTest, LocalAndUtcPartsAgreeWithTheZone) {
  const DateTimeParts local = ToLocalParts(kMoment);
  const DateTimeParts utc = ToUtcParts(kMoment);
  EXPECT_EQ(local.Hour, 21);
  EXPECT_EQ(utc.Hour, 19);
  // In seconds: 2 * 3600.
  EXPECT_EQ(local.UtcOffset, 7200);
  // Ticks are 100 ns each and hold the fraction of the second: 123456 microseconds * 10.
  EXPECT_EQ(local.Ticks, 1234560);
  const DateTimeParts cached = CachedLocalParts(kMoment);
  // "o" prints date, time, all seven fraction digits and the offset, so one comparison covers them
  // all.
  EXPECT_EQ(FormatDateTime(cached, "o"), FormatDateTime(local, "o"));
  // "U" converts local parts to UTC before printing, so 21 becomes 19.
  EXPECT_EQ(FormatDateTime(local, "U"), "Monday, 14 December 2026 19:18:01");
  // Before 1970 the second is floored, not truncated toward zero.
  const DateTimeParts early = ToUtcParts(sys_days{std::chrono::year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms);
  // The moment is -0.5 s from the epoch: floored, that is second -1 plus 500 ms.
  EXPECT_EQ(FormatDateTime(early, "yyyy-MM-dd HH:mm:ss.fff"), "1969-12-31 23:59:59.500");
}

}  // namespace
}  // namespace VantorServer
