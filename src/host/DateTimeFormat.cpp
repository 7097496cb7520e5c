/*
 * Turns a clock reading into calendar fields, and those fields into text. A reading is split into
 * whole seconds and ticks, the C library breaks the seconds down as local or UTC time, and the
 * formatting side works from the resulting DateTimeParts alone. A one-letter format is first
 * looked up as a standard pattern; patterns and custom formats then run through the same
 * interpreter, while the fixed log forms write their digits directly. Text is appended to the
 * caller's string, and the only state kept between calls is a per-thread cache of the last
 * converted second.
 */
#include "host/DateTimeFormat.h"

#include <ctime>
#include <limits>

namespace VantorServer {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

// std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes 2024 and
// month 1. It has no field for fractions of a second, offset or UTC flag in portable form, so the
// caller passes these.
DateTimeParts FromTm(const std::tm& tm, int ticks, long offset, bool utc) {
  DateTimeParts parts;
  parts.Year = tm.tm_year + 1900;
  parts.Month = tm.tm_mon + 1;
  parts.Day = tm.tm_mday;
  parts.Hour = tm.tm_hour;
  parts.Minute = tm.tm_min;
  parts.Second = tm.tm_sec;
  parts.Ticks = ticks;
  parts.DayOfWeek = tm.tm_wday;
  parts.UtcOffset = offset;
  parts.IsUtc = utc;
  return parts;
}

struct Split {
  std::time_t Seconds;
  int Ticks;
};

// Rounds down rather than towards zero, so that the ticks stay within 0-9999999 before 1970 too:
// half a second before the epoch gives Seconds -1 and Ticks 5000000.
Split SplitTime(system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(time - seconds);
  return {static_cast<std::time_t>(seconds.time_since_epoch().count()), static_cast<int>(ticks.count())};
}

// Digits come out lowest first and are written back in reverse. minDigits counts digits without
// the sign: -5 with 2 gives "-05". A longer number is never cut.
void AppendNumber(std::string& out, long value, int minDigits) {
  char buffer[24];
  int length = 0;
  const bool negative = value < 0;
  // Negated as unsigned, because negating the smallest long as a signed value would overflow.
  unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    buffer[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out += '-';
  for (int i = length; i < minDigits; ++i) out += '0';
  while (length > 0) out += buffer[--length];
}

// Writes the last two digits only, and needs a value that is not negative; this is why years go
// through AppendNumber.
void Append2(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// For 19800 seconds, "z" gives "+5", "zz" gives "+05" and three or more letters give "+05:30". The
// sign is taken off first, so that hours and minutes are both split from a positive number.
void AppendOffset(std::string& out, const DateTimeParts& parts, int tokenLength) {
  const long offset = parts.UtcOffset;
  const long magnitude = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  const long hours = magnitude / 3600;
  if (tokenLength == 1) {
    AppendNumber(out, hours, 1);
    return;
  }
  AppendNumber(out, hours, 2);
  if (tokenLength >= 3) {
    out += ':';
    AppendNumber(out, magnitude / 60 % 60, 2);
  }
}

std::size_t RepeatCount(std::string_view format, std::size_t at) {
  std::size_t end = at + 1;
  while (end < format.size() && format[end] == format[at]) ++end;
  return end - at;
}

// Custom format specifiers; anything that is not one is copied as it stands.
void AppendCustom(std::string& out, const DateTimeParts& parts, std::string_view format) {
  // Every case must advance i itself by at least one, or the loop would not end.
  for (std::size_t i = 0; i < format.size();) {
    const char ch = format[i];
    const std::size_t count = RepeatCount(format, i);
    const int length = static_cast<int>(count);
    switch (ch) {
      case 'd':
        if (length <= 2) {
          AppendNumber(out, parts.Day, length);
        } else {
          const std::string_view name = kDayNames[parts.DayOfWeek % 7];
          out += length == 3 ? name.substr(0, 3) : name;
        }
        i += count;
        break;
      case 'M':
        if (length <= 2) {
          AppendNumber(out, parts.Month, length);
        } else {
          // Maps months 1-12 to indexes 0-11: January gives 12 % 12 = 0, December 23 % 12 = 11.
          const std::string_view name = kMonthNames[(parts.Month + 11) % 12];
          out += length == 3 ? name.substr(0, 3) : name;
        }
        i += count;
        break;
      case 'y':
        if (length <= 2) {
          AppendNumber(out, parts.Year % 100, length);
        } else {
          AppendNumber(out, parts.Year, length);
        }
        i += count;
        break;
      case 'h': {
        // The 12-hour clock has no zero: hours 0 and 12 both print as 12, and 13 prints as 1.
        const int hour = parts.Hour % 12 == 0 ? 12 : parts.Hour % 12;
        AppendNumber(out, hour, length >= 2 ? 2 : 1);
        i += count;
        break;
      }
      case 'H':
        AppendNumber(out, parts.Hour, length >= 2 ? 2 : 1);
        i += count;
        break;
      case 'm':
        AppendNumber(out, parts.Minute, length >= 2 ? 2 : 1);
        i += count;
        break;
      case 's':
        AppendNumber(out, parts.Second, length >= 2 ? 2 : 1);
        i += count;
        break;
      case 'f':
      case 'F': {
        // Ticks hold seven decimal places, so longer runs print seven. Dropping places truncates
        // and does not round: 1234567 with "fff" is divided by ten four times and prints "123",
        // while 50000 prints "005".
        const int digits = length > 7 ? 7 : length;
        int fraction = parts.Ticks;
        for (int d = 7; d > digits; --d) fraction /= 10;
        std::string text;
        AppendNumber(text, fraction, digits);
        if (ch == 'F') {
          while (!text.empty() && text.back() == '0') text.pop_back();
          // When 'F' leaves no digits, the point before them goes as well: "ss.FFF" at second 5
          // with zero ticks prints "05".
          if (text.empty() && !out.empty() && out.back() == '.') out.pop_back();
        }
        out += text;
        i += count;
        break;
      }
      case 't':
        if (length == 1) {
          out += parts.Hour < 12 ? 'A' : 'P';
        } else {
          out += parts.Hour < 12 ? "AM" : "PM";
        }
        i += count;
        break;
      case 'g':
        out += "A.D.";
        i += count;
        break;
      case 'z':
        AppendOffset(out, parts, length);
        i += count;
        break;
      case 'K':
        if (parts.IsUtc) {
          out += 'Z';
        } else {
          AppendOffset(out, parts, 3);
        }
        // Each K stands for itself, unlike the other letters, whose whole run is one specifier.
        i += 1;
        break;
      case '\'':
      case '"': {
        std::size_t j = i + 1;
        // Only the quote character that opened the text closes it, so the other kind can stand
        // inside. Without a closing quote, the rest of the format is literal.
        while (j < format.size() && format[j] != ch) {
          if (format[j] == '\\' && j + 1 < format.size()) ++j;
          out += format[j];
          ++j;
        }
        i = j < format.size() ? j + 1 : j;
        break;
      }
      case '%':
        // "%d" is the custom one-letter specifier, not the standard format "d".
        if (i + 1 < format.size() && format[i + 1] != '%') {
          // Passes on a single letter, so the run after it is not joined to it: "%dd" on day 5
          // prints "5" twice. That letter is never '%', so the recursion goes one level deep.
          AppendCustom(out, parts, format.substr(i + 1, 1));
          i += 2;
        } else {
          i += 1;
        }
        break;
      case '\\':
        if (i + 1 < format.size()) out += format[i + 1];
        // After a backslash at the very end, i passes the size by one, which the loop condition
        // still takes as the end.
        i += 2;
        break;
      default:
        out += ch;
        i += 1;
        break;
    }
  }
}

// Literal letters are quoted because the interpreter would otherwise read some of them as
// specifiers: the M in "GMT" would print the month. Apart from 'U', which AppendDateTime converts,
// the patterns print the fields as given, so 'r' and 'u' need UTC parts from the caller.
std::string_view StandardPattern(char specifier) {
  switch (specifier) {
    case 'd': return "MM/dd/yyyy";
    case 'D': return "dddd, dd MMMM yyyy";
    case 'f': return "dddd, dd MMMM yyyy HH:mm";
    case 'F': return "dddd, dd MMMM yyyy HH:mm:ss";
    case 'g': return "MM/dd/yyyy HH:mm";
    case 'G': return "MM/dd/yyyy HH:mm:ss";
    case 'm':
    case 'M': return "MMMM dd";
    case 'o':
    case 'O': return "yyyy'-'MM'-'dd'T'HH':'mm':'ss'.'fffffffK";
    case 'r':
    case 'R': return "ddd, dd MMM yyyy HH':'mm':'ss 'GMT'";
    case 's': return "yyyy'-'MM'-'dd'T'HH':'mm':'ss";
    case 't': return "HH:mm";
    case 'T': return "HH:mm:ss";
    case 'u': return "yyyy'-'MM'-'dd HH':'mm':'ss'Z'";
    case 'U': return "dddd, dd MMMM yyyy HH:mm:ss";
    case 'y':
    case 'Y': return "yyyy MMMM";
    default: return "MM/dd/yyyy HH:mm:ss";  // not a standard format: the general form
  }
}

}  // namespace

DateTimeParts ToLocalParts(system_clock::time_point time) {
  const Split split = SplitTime(time);
  std::tm tm{};
  localtime_r(&split.Seconds, &tm);
  return FromTm(tm, split.Ticks, tm.tm_gmtoff, false);
}

DateTimeParts ToUtcParts(system_clock::time_point time) {
  const Split split = SplitTime(time);
  std::tm tm{};
  gmtime_r(&split.Seconds, &tm);
  return FromTm(tm, split.Ticks, 0, true);
}

DateTimeParts CachedLocalParts(system_clock::time_point time) {
  struct Cache {
    // A value that no real clock reading has, so the first call on each thread converts.
    std::time_t Second = std::numeric_limits<std::time_t>::min();
    DateTimeParts Parts;
  };
  thread_local Cache cache;
  const Split split = SplitTime(time);
  if (split.Seconds != cache.Second) {
    std::tm tm{};
    localtime_r(&split.Seconds, &tm);
    cache.Parts = FromTm(tm, 0, tm.tm_gmtoff, false);
    cache.Second = split.Seconds;
  }
  DateTimeParts parts = cache.Parts;
  // The cached parts carry zero ticks; each call sets its own on the copy, as the ticks differ
  // within the same second.
  parts.Ticks = split.Ticks;
  return parts;
}

void AppendDateTime(std::string& out, const DateTimeParts& parts, std::string_view format) {
  // The direct path must give the same text as the "MM/dd/yyyy HH:mm:ss" pattern, which unknown
  // single letters still take through the interpreter.
  if (format.empty() || format == "G") {
    AppendGeneralDateTime(out, parts);
  } else if (format.size() == 1) {
    if (format[0] == 'U') {
      // The universal full form converts to UTC first.
      DateTimeParts utc = parts;
      if (!parts.IsUtc) {
        std::tm tm{};
        tm.tm_year = parts.Year - 1900;
        tm.tm_mon = parts.Month - 1;
        tm.tm_mday = parts.Day;
        tm.tm_hour = parts.Hour;
        tm.tm_min = parts.Minute;
        tm.tm_sec = parts.Second;
        // timegm reads the local fields as if they were UTC, so the result is ahead by the offset.
        // With an offset of 7200, 01:30 on 1 January becomes 23:30 on 31 December; gmtime_r then
        // supplies the changed date and day of the week.
        const std::time_t seconds = timegm(&tm) - parts.UtcOffset;
        std::tm converted{};
        gmtime_r(&seconds, &converted);
        utc = FromTm(converted, parts.Ticks, 0, true);
      }
      AppendCustom(out, utc, StandardPattern('U'));
    } else {
      AppendCustom(out, parts, StandardPattern(format[0]));
    }
  } else {
    AppendCustom(out, parts, format);
  }
}

std::string FormatDateTime(const DateTimeParts& parts, std::string_view format) {
  std::string out;
  AppendDateTime(out, parts, format);
  return out;
}

void AppendGeneralDateTime(std::string& out, const DateTimeParts& parts) {
  Append2(out, parts.Month);
  out += '/';
  Append2(out, parts.Day);
  out += '/';
  AppendNumber(out, parts.Year, 4);
  out += ' ';
  Append2(out, parts.Hour);
  out += ':';
  Append2(out, parts.Minute);
  out += ':';
  Append2(out, parts.Second);
}

void AppendIsoDate(std::string& out, const DateTimeParts& parts) {
  AppendNumber(out, parts.Year, 4);
  out += '-';
  Append2(out, parts.Month);
  out += '-';
  Append2(out, parts.Day);
}

}  // namespace VantorServer
