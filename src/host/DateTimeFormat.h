// Date and time texts in the invariant culture: the custom and standard date format strings
// that log messages use, and the fixed forms of the logs, made fast for the logging path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace VantorServer {

// A moment broken down into the fields that formats print.
struct DateTimeParts {
  int Year = 1;
  int Month = 1;        // 1-12
  int Day = 1;          // 1-31
  int Hour = 0;         // 0-23
  int Minute = 0;
  int Second = 0;
  int Ticks = 0;        // 100-nanosecond units within the second, 0-9999999
  int DayOfWeek = 0;    // 0 = Sunday
  long UtcOffset = 0;   // seconds east of UTC
  bool IsUtc = false;
};

DateTimeParts ToLocalParts(std::chrono::system_clock::time_point time);
DateTimeParts ToUtcParts(std::chrono::system_clock::time_point time);

// Like ToLocalParts, but converts each whole second only once per thread: the logging path
// calls it for every entry, and the C library's conversion takes a process-wide lock.
DateTimeParts CachedLocalParts(std::chrono::system_clock::time_point time);

// A standard ("G", "d", "s", "o", ...) or custom ("yyyy-MM-dd HH:mm:ss") date format;
// an empty format is "G", "MM/dd/yyyy HH:mm:ss". Text in quotes and after "\" is literal.
std::string FormatDateTime(const DateTimeParts& parts, std::string_view format);
void AppendDateTime(std::string& out, const DateTimeParts& parts, std::string_view format);

// "MM/dd/yyyy HH:mm:ss": the general form of the logs and the crash report.
void AppendGeneralDateTime(std::string& out, const DateTimeParts& parts);
// "yyyy-MM-dd": the daily file name's date.
void AppendIsoDate(std::string& out, const DateTimeParts& parts);

}  // namespace VantorServer
