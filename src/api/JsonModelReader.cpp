#include "api/JsonModelReader.h"

#include <limits>
#include <vector>

#include "host/TextHelpers.h"
#include "host/Utf8Text.h"

namespace VantorServer::Api {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 of a code point; a lone surrogate gets the same three-byte form, which no valid text
// holds, so that whoever reads the string can tell.
void AppendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One pass over the text, without recursion: the nesting that the handler allows is kept as
// a stack of the open containers.
class Parser {
 public:
  Parser(std::string_view text, JsonModelReader::Events& events, std::string_view modelName)
      : text_(text), events_(events), modelName_(modelName) {}

  void Run() {
    // Anything that is not UTF-8 is not JSON text, wherever it stands.
    const std::size_t valid = Utf8Text::ValidPrefixLength(text_);
    if (valid != text_.size()) Fail(valid, "the text is not valid UTF-8");
    Value();
    for (;;) {
      SkipBlanks();
      if (open_.empty()) break;
      const bool object = open_.back() == '{';
      if (Take(object ? '}' : ']')) {
        open_.pop_back();
        opened_ = false;
        Call(object ? events_.EndObject() : events_.EndArray());
        continue;
      }
      // The first element follows the opening at once; every later one a comma.
      if (!opened_ && !Take(',')) Fail(at_, object ? "a comma or '}' expected" : "a comma or ']' expected");
      if (object) {
        Member();
      } else {
        Value();
      }
    }
    if (at_ != text_.size()) Fail(at_, "more text after the value");
  }

 private:
  [[noreturn]] void Fail(std::size_t offset, std::string_view reason) const {
    JsonModelReader::Fail(modelName_, offset, reason);
  }
  void Call(bool goOn) const {
    if (!goOn) Fail(at_, events_.failure);
  }

  void SkipBlanks() {
    while (at_ < text_.size() && IsSpaceTabOrLineBreak(text_[at_])) ++at_;
  }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // A member name, its colon and its value.
  void Member() {
    SkipBlanks();
    if (!Take('"')) Fail(at_, "a member name expected");
    String();
    Call(events_.Key(scratch_));
    SkipBlanks();
    if (!Take(':')) Fail(at_, "a colon expected after the member name");
    Value();
  }

  // A plain value whole, or the opening of a container, whose content Run goes on with.
  void Value() {
    SkipBlanks();
    const std::size_t start = at_;
    opened_ = Peek() == '{' || Peek() == '[';
    switch (Peek()) {
      case '{':
        ++at_;
        open_.push_back('{');
        Call(events_.StartObject());
        return;
      case '[':
        ++at_;
        open_.push_back('[');
        Call(events_.StartArray());
        return;
      case '"':
        ++at_;
        String();
        Call(events_.String(scratch_));
        return;
      case 't':
        Literal("true");
        Call(events_.Bool(true));
        return;
      case 'f':
        Literal("false");
        Call(events_.Bool(false));
        return;
      case 'n':
        Literal("null");
        Call(events_.Null());
        return;
      default:
        if (Peek() == '-' || IsDigit(Peek())) {
          Number();
          Call(events_.RawNumber(text_.substr(start, at_ - start)));
          return;
        }
        Fail(at_, at_ == text_.size() ? "the text ends where a value is expected" : "a value expected");
    }
  }

  void Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) Fail(at_, "a value expected");
    at_ += word.size();
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  void Number() {
    Take('-');
    if (!Take('0')) {
      if (!IsDigit(Peek())) Fail(at_, "a digit expected");
      SkipDigits();
    }
    if (Take('.')) {
      if (!IsDigit(Peek())) Fail(at_, "a digit expected after the decimal point");
      SkipDigits();
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!IsDigit(Peek())) Fail(at_, "a digit expected in the exponent");
      SkipDigits();
    }
  }
  void SkipDigits() {
    while (IsDigit(Peek())) ++at_;
  }

  // The string after its opening quote, unescaped into scratch_.
  void String() {
    scratch_.clear();
    for (;;) {
      if (at_ == text_.size()) Fail(at_, "the text ends inside a string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) Fail(at_, "a control character inside a string");
      if (c != '\\') {
        scratch_ += c;
        ++at_;
        continue;
      }
      const std::size_t escape = at_++;
      switch (Peek()) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          ++at_;
          char32_t unit = Hex4(escape);
          // A high surrogate joins the low one that follows it; alone, either stays as it is.
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            const std::size_t next = at_;
            at_ += 2;
            const char32_t low = Hex4(next);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = next;
            }
          }
          AppendCodePoint(scratch_, unit);
          continue;
        }
        default:
          Fail(escape, "an invalid escape inside a string");
      }
      ++at_;
    }
  }

  char32_t Hex4(std::size_t escape) {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigitValue(Peek());
      if (digit < 0) Fail(escape, "an invalid escape inside a string");
      value = value * 16 + static_cast<char32_t>(digit);
      ++at_;
    }
    return value;
  }

  std::string_view text_;
  JsonModelReader::Events& events_;
  std::string_view modelName_;
  std::size_t at_ = 0;
  std::vector<char> open_;  // '{' or '[' for each container not yet closed
  bool opened_ = false;     // the last thing read opened a container
  std::string scratch_;     // the string just read
};

}  // namespace

std::optional<std::int32_t> JsonModelReader::ParseInt32(std::string_view number) {
  // The reader has checked the JSON number grammar already; here only its form and range.
  bool negative = false;
  if (!number.empty() && number.front() == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  if (number.empty() || number.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;  // a fraction or an exponent
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool JsonModelReader::IsValidUtf8(std::string_view text) { return Utf8Text::IsValid(text); }

void JsonModelReader::Fail(std::string_view modelName, std::size_t offset, std::string_view reason) {
  throw JsonReadException("The request body could not be read as " + std::string(modelName) + " at offset " +
                          std::to_string(offset) + ": " + std::string(reason));
}

void JsonModelReader::Parse(std::string_view text, Events& events, std::string_view modelName) {
  Parser(text, events, modelName).Run();
}

}  // namespace VantorServer::Api
