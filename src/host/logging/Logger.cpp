/*
 * Renders message templates with their captured arguments into text, and maps log levels to names
 * and back. RenderTemplateTo copies the literal text, has ParseHole split each hole, and lets
 * AppendValue choose a form by the type the value holds. The helpers append straight to the
 * caller's string, so what it already contains must stay untouched. An unusable number format
 * falls back to the plain form, and a malformed template is shown as written.
 */
#include "host/logging/Logger.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "host/DateTimeFormat.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

constexpr std::string_view kNullValue = "(null)";
constexpr std::string_view kNullTemplate = "[null]";
// Wider padding or more digits than this would only serve to exhaust memory.
constexpr long kMaxWidth = 1'000'000;
constexpr int kMaxPrecision = 99;

struct NumberFormat {
  char Specifier = '\0';  // '\0' when the format is empty or not one of ours
  int Precision = -1;     // -1 when not given
};

// Fills the result only once the whole format has been read, so "N2" gives 'N' and 2, while "N2x"
// and "N100" give the empty result. The letter itself is not checked here; callers treat one they
// do not handle like no format.
NumberFormat ParseNumberFormat(std::string_view format) {
  NumberFormat result;
  if (format.empty()) return result;
  const char specifier = format[0];
  int precision = -1;
  if (format.size() > 1) {
    precision = 0;
    for (char c : format.substr(1)) {
      if (c < '0' || c > '9') return result;
      precision = precision * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the int.
      if (precision > kMaxPrecision) return result;
    }
  }
  result.Specifier = specifier;
  result.Precision = precision;
  return result;
}

// Expects digits without sign or fraction. The first group takes the one to three digits left
// over: "1234567" has 7 % 3 = 1, giving "1", then ",234" and ",567".
void AppendGrouped(std::string& out, std::string_view digits) {
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, lead);
  for (std::size_t at = lead; at < digits.size(); at += 3) {
    out += ',';
    out += digits.substr(at, 3);
  }
}

// The minimum counts digits only, not a sign the caller has written; zero or -1 adds no padding.
void AppendDecimalDigits(std::string& out, std::uint64_t magnitude, int minDigits) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
  for (long pad = minDigits - (end - buffer); pad > 0; --pad) out += '0';
  out.append(buffer, end);
}

// Takes the value twice: decimal forms use the sign and magnitude, hexadecimal uses the raw 64
// bits. So -1 with "X" prints sixteen F's and no minus sign, even if it was captured from a
// narrower type.
void AppendInteger(std::string& out, bool negative, std::uint64_t magnitude, std::uint64_t bits, std::string_view format) {
  const NumberFormat parsed = ParseNumberFormat(format);
  switch (parsed.Specifier) {
    case 'X':
    case 'x': {
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, bits, 16).ptr;
      for (long pad = parsed.Precision - (end - buffer); pad > 0; --pad) out += '0';
      for (const char* p = buffer; p != end; ++p) {
        out += parsed.Specifier == 'X' ? ToUpperAscii(*p) : *p;
      }
      return;
    }
    case 'N':
    case 'n':
    case 'F':
    case 'f': {
      if (negative) out += '-';
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
      if (parsed.Specifier == 'N' || parsed.Specifier == 'n') {
        AppendGrouped(out, std::string_view(buffer, end - buffer));
      } else {
        out.append(buffer, end);
      }
      // An integer has no fraction, so the decimals are zeros: 1234 gives "1,234.00" with "N" and
      // "1,234" with "N0".
      const int decimals = parsed.Precision < 0 ? 2 : parsed.Precision;
      if (decimals > 0) {
        out += '.';
        out.append(static_cast<std::size_t>(decimals), '0');
      }
      return;
    }
    case 'D':
    case 'd':
      if (negative) out += '-';
      AppendDecimalDigits(out, magnitude, parsed.Precision);
      return;
    default:
      if (negative) out += '-';
      AppendDecimalDigits(out, magnitude, 0);
      return;
  }
}

// The shortest text that reads back as the same double; scientific notation ("1E+15",
// "1E-05") only for very large or very small magnitudes.
void AppendShortestDouble(std::string& out, double value) {
  // NaN is the only value unequal to itself. It and the infinities must leave here, as the code
  // below expects digits and an exponent.
  if (value != value) {
    out += "NaN";
    return;
  }
  if (value == std::numeric_limits<double>::infinity()) {
    out += "Infinity";
    return;
  }
  if (value == -std::numeric_limits<double>::infinity()) {
    out += "-Infinity";
    return;
  }
  char buffer[64];
  // Without a precision, to_chars yields the fewest digits that read back exactly. 1234.5 becomes
  // "1.2345e+03", which is split below into the digits "12345" and the exponent 3.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, end - buffer);
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  const int digitCount = static_cast<int>(digits.size());
  // The limit grows with the digit count so that a 17-digit whole number with exponent 16 is still
  // written out in full. At the small end 0.0001 (exponent -4) stays plain and 0.00001 becomes
  // "1E-05".
  if (exponent >= std::max(15, digitCount) || exponent < -4) {
    out += digits[0];
    if (digitCount > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += exponent < 0 ? '-' : '+';
    AppendDecimalDigits(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), 2);
  } else if (exponent < 0) {
    // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the point and
    // the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= digitCount) {
    // A whole number: 1500 has the digits "15" and exponent 3, so 3 + 1 - 2 = 2 zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - digitCount), '0');
  } else {
    // The point falls inside the digits: "12345" with exponent 3 is cut after four digits, giving
    // "1234.5".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

// Only F and N formats apply to a finite double; other formats, NaN and the infinities take the
// shortest form.
void AppendDouble(std::string& out, double value, std::string_view format) {
  const NumberFormat parsed = ParseNumberFormat(format);
  const bool finite = value == value && value != std::numeric_limits<double>::infinity() &&
                      value != -std::numeric_limits<double>::infinity();
  if (finite && (parsed.Specifier == 'F' || parsed.Specifier == 'f' || parsed.Specifier == 'N' || parsed.Specifier == 'n')) {
    const int decimals = parsed.Precision < 0 ? 2 : parsed.Precision;
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // The largest doubles have 309 digits before the point, so with 99 decimals they need 409
    // characters and do not fit. to_chars then reports an error and the value falls through to the
    // shortest form.
    if (result.ec == std::errc()) {
      std::string_view text(buffer, result.ptr - buffer);
      if (parsed.Specifier == 'F' || parsed.Specifier == 'f') {
        out += text;
        return;
      }
      // The sign is taken off first, as AppendGrouped would count it as a digit and could write
      // "-,123".
      if (!text.empty() && text[0] == '-') {
        out += '-';
        text.remove_prefix(1);
      }
      const std::size_t point = text.find('.');
      AppendGrouped(out, text.substr(0, point));
      if (point != std::string_view::npos) out += text.substr(point);
      return;
    }
  }
  AppendShortestDouble(out, value);
}

// Declared ahead because AppendSequence and AppendValue call each other for nested sequences.
void AppendValue(std::string& out, const LogValue& value, std::string_view format);

void AppendSequence(std::string& out, const LogValue::Sequence& items) {
  bool first = true;
  for (const LogValue& item : items) {
    if (!first) out += ", ";
    first = false;
    // Elements take their plain form: a hole's format applies to the joined text, which
    // being text ignores it.
    AppendValue(out, item, {});
  }
}

void AppendValue(std::string& out, const LogValue& value, std::string_view format) {
  const LogValue::Storage& storage = value.Value();
  // The case numbers are the positions of the types in LogValue::Storage; reordering or inserting
  // a type there means renumbering here. Null, text, bool and sequence values ignore the format.
  switch (storage.index()) {
    case 0:
      out += kNullValue;
      break;
    case 1:
      out += std::get<std::string>(storage);
      break;
    case 2:
      out += std::get<bool>(storage) ? "True" : "False";
      break;
    case 3: {
      const std::int64_t v = std::get<std::int64_t>(storage);
      const std::uint64_t bits = static_cast<std::uint64_t>(v);
      // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64,
      // where -v would overflow.
      AppendInteger(out, v < 0, v < 0 ? 0 - bits : bits, bits, format);
      break;
    }
    case 4: {
      const std::uint64_t v = std::get<std::uint64_t>(storage);
      AppendInteger(out, false, v, v, format);
      break;
    }
    case 5:
      AppendDouble(out, std::get<double>(storage), format);
      break;
    case 6:
      AppendDateTime(out, CachedLocalParts(std::get<LogValue::Clock::time_point>(storage)), format);
      break;
    case 7:
      AppendDateTime(out, ToUtcParts(std::get<UtcTime>(storage).Value), format);
      break;
    case 8:
      AppendSequence(out, std::get<LogValue::Sequence>(storage));
      break;
  }
}

// One hole "{name[,alignment][:format]}" starting at `open`; false when it is malformed.
struct Hole {
  std::size_t End = 0;  // one past the closing brace
  // Positive pads on the left, negative on the right, 0 not at all.
  long Alignment = 0;
  // A view into the template, valid only as long as the template's text.
  std::string_view Format;
};

// The name is skipped, not kept, since arguments are matched by order. "{Id,-8:N0}" gives
// Alignment -8, Format "N0" and End just past the brace.
bool ParseHole(std::string_view text, std::size_t open, Hole& hole) {
  std::size_t i = open + 1;
  while (i < text.size() && text[i] != ',' && text[i] != ':' && text[i] != '}') {
    if (text[i] == '{') return false;
    ++i;
  }
  if (i >= text.size()) return false;
  if (text[i] == ',') {
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
      negative = true;
      ++i;
    }
    const std::size_t digitsStart = i;
    long width = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      width = width * 10 + (text[i] - '0');
      // Tested per digit, which also keeps the long from overflowing; a wider request makes the
      // hole malformed.
      if (width > kMaxWidth) return false;
      ++i;
    }
    if (i == digitsStart) return false;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '}')) return false;
    hole.Alignment = negative ? -width : width;
  }
  if (text[i] == ':') {
    // The format runs to the first closing brace, so it may contain colons itself: "{At:HH:mm:ss}"
    // gives "HH:mm:ss".
    const std::size_t formatStart = ++i;
    while (i < text.size() && text[i] != '}') {
      if (text[i] == '{') return false;
      ++i;
    }
    if (i >= text.size()) return false;
    hole.Format = text.substr(formatStart, i - formatStart);
  }
  hole.End = i + 1;
  return true;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Information: return "Information";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Error: return "Error";
    case LogLevel::Critical: return "Critical";
    case LogLevel::None: return "None";
  }
  // Reached only by a number cast to LogLevel that matches none of its names.
  return "None";
}

std::string_view LogLevelShortName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trce";
    case LogLevel::Debug: return "dbug";
    case LogLevel::Information: return "info";
    case LogLevel::Warning: return "warn";
    case LogLevel::Error: return "fail";
    case LogLevel::Critical: return "crit";
    case LogLevel::None: break;
  }
  return "none";
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  text = TrimSpacesAndTabs(text);
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') return static_cast<LogLevel>(text[0] - '0');
  // Compares against LogLevelName so that printed names can be read back. This relies on the
  // levels being numbered without gaps from 0 to None.
  for (int i = 0; i <= static_cast<int>(LogLevel::None); ++i) {
    if (EqualsIgnoreAsciiCase(text, LogLevelName(static_cast<LogLevel>(i)))) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string RenderTemplate(std::optional<std::string_view> messageTemplate, std::span<const LogValue> args) {
  std::string out;
  RenderTemplateTo(out, messageTemplate, args);
  return out;
}

void RenderTemplateTo(std::string& out, std::optional<std::string_view> messageTemplate,
                      std::span<const LogValue> args) {
  if (!messageTemplate) {
    out += kNullTemplate;
    return;
  }
  const std::string_view text = *messageTemplate;
  // Doubled braces are not reduced on this path: "{{" stays "{{".
  if (args.empty()) {
    out += text;
    return;
  }

  // Marks where this message starts, so that giving up on the template below removes only its own
  // output.
  const std::size_t begin = out.size();
  out.reserve(begin + text.size() + 32);
  std::size_t next = 0;  // the argument for the next hole, whatever its name
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t brace = i;
    while (brace < text.size() && text[brace] != '{' && text[brace] != '}') ++brace;
    out.append(text.data() + i, brace - i);
    if (brace == text.size()) break;
    // Tested before looking for a hole, so "{{Id}}" renders as "{Id}" and uses up no argument.
    const bool doubled = brace + 1 < text.size() && text[brace + 1] == text[brace];
    if (doubled) {
      out += text[brace];
      i = brace + 2;
      continue;
    }
    Hole hole;
    // A lone "}" or an unclosed hole: such a template is shown as written rather than
    // guessed at, so that the message still reaches the log.
    if (text[brace] == '}' || !ParseHole(text, brace, hole)) {
      // Arguments already filled in are dropped as well; the whole template replaces them.
      out.resize(begin);
      out += text;
      return;
    }
    if (next >= args.size()) {
      // More holes than arguments: the hole stays visible as written.
      out.append(text, brace, hole.End - brace);
    } else {
      const std::size_t start = out.size();
      AppendValue(out, args[next], hole.Format);
      if (hole.Alignment != 0) {
        const long width = hole.Alignment < 0 ? -hole.Alignment : hole.Alignment;
        // Width counts characters, not UTF-8 bytes.
        std::size_t written = 0;
        // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte letter
        // counts once.
        for (std::size_t k = start; k < out.size(); ++k) written += (static_cast<unsigned char>(out[k]) & 0xC0) != 0x80;
        // A value already as wide as asked is left whole, never cut.
        if (static_cast<std::size_t>(width) > written) {
          const std::size_t pad = static_cast<std::size_t>(width) - written;
          if (hole.Alignment > 0) {
            // 42 with alignment 5 gets three spaces in front; with -5 they follow it.
            out.insert(start, pad, ' ');
          } else {
            out.append(pad, ' ');
          }
        }
      }
    }
    // Moves on for each hole, even one with a repeated name: "{Id} {Id}" with 1 and 2 gives "1 2".
    // Arguments left over at the end are ignored.
    ++next;
    i = hole.End;
  }
}

}  // namespace VantorServer
