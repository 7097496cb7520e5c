#include "host/configuration/JsonConfigurationParser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/configuration/ConfigurationKeyComparer.h"
#include "host/configuration/ConfigurationPath.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr unsigned kParseFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number that starts at `at`, 0 when none does there.
std::size_t NumberLength(std::string_view text, std::size_t at) {
  std::size_t end = at;
  if (end < text.size() && text[end] == '-') ++end;
  if (end < text.size() && text[end] == '0') {
    ++end;
  } else if (end < text.size() && IsDigit(text[end])) {
    while (end < text.size() && IsDigit(text[end])) ++end;
  } else {
    return 0;
  }
  if (end + 1 < text.size() && text[end] == '.' && IsDigit(text[end + 1])) {
    end += 2;
    while (end < text.size() && IsDigit(text[end])) ++end;
  }
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && IsDigit(text[exponent])) {
      while (exponent < text.size() && IsDigit(text[exponent])) ++exponent;
      end = exponent;
    }
  }
  return end - at;
}

// The JSON reader converts every number it meets and refuses one beyond the range of a
// double ("1e400"), although a number is kept as its text. So the reader is given a copy
// in which every number is "0" padded with blanks to its length (offsets, and with them the
// places in complaints, stay those of the file), and the numbers themselves, in the order
// of the text, are taken from here. Up to the first fault, which ends the reading, the
// numbers found here are exactly those that the reader reports.
struct MaskedNumbers {
  std::string Text;
  std::vector<std::string_view> Numbers;
};

MaskedNumbers MaskNumbers(std::string_view text) {
  MaskedNumbers masked{std::string(text), {}};
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      ++at;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      at = text.find('\n', at);
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t close = text.find("*/", at + 2);
      at = close == std::string_view::npos ? close : close + 2;
    } else if (const std::size_t length = (c == '-' || IsDigit(c)) ? NumberLength(text, at) : 0; length != 0) {
      masked.Numbers.push_back(text.substr(at, length));
      masked.Text[at] = '0';
      std::fill_n(masked.Text.begin() + static_cast<std::ptrdiff_t>(at) + 1, length - 1, ' ');
      at += length;
    } else {
      ++at;
    }
  }
  return masked;
}

// Receives the reader's events and stores every scalar under its full path. The whole text
// is read before a duplicate key or a top level other than an object is reported, so that
// a text which is not JSON at all is always reported as such.
class KeyCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, KeyCollector> {
 public:
  KeyCollector(ConfigurationProvider::Data& data, const std::vector<std::string_view>& numbers)
      : data_(data), numbers_(numbers) {}

  bool Null() { return Scalar("Null", std::string()); }
  bool Bool(bool value) { return Scalar(value ? "True" : "False", value ? "True" : "False"); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view number = nextNumber_ < numbers_.size() ? numbers_[nextNumber_] : std::string_view(text, length);
    ++nextNumber_;
    return Scalar("Number", std::string(number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Scalar("String", std::string(text, length)); }

  bool StartObject() { return StartContainer("Object"); }
  bool StartArray() { return StartContainer("Array"); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (ignoring_) return true;
    Container& object = containers_.back();
    object.Empty = false;
    const std::string_view name(text, length);
    object.MemberPath = ChildPath(object, name);
    // A member named twice is refused whatever its values: two objects of one name would
    // otherwise merge without a word.
    if (!object.Names.emplace(name).second) NoteDuplicate(object.MemberPath);
    return true;
  }

  const std::optional<std::string>& TopLevelKind() const { return topLevelKind_; }
  const std::optional<std::string>& Duplicate() const { return duplicate_; }
  bool DepthExceeded() const { return depthExceeded_; }

 private:
  struct Container {
    bool IsArray;
    bool IsRoot;
    std::string Path;
    std::string MemberPath;  // path of the member whose name was read last (objects only)
    std::size_t NextIndex = 0;
    bool Empty = true;
    std::set<std::string, ConfigurationKeyComparer::Less> Names{};  // of the members read so far
  };

  // The path that the next value takes: the member just named, or the next array index.
  std::string NextValuePath() {
    Container& parent = containers_.back();
    parent.Empty = false;
    if (!parent.IsArray) return parent.MemberPath;
    return ChildPath(parent, std::to_string(parent.NextIndex++));
  }

  // Members of the top-level object are keys of their own; below it, even a member with an
  // empty name adds a segment (":a" under "").
  static std::string ChildPath(const Container& parent, std::string_view name) {
    if (parent.IsRoot) return std::string(name);
    std::string path = parent.Path;
    path.append(ConfigurationPath::kKeyDelimiter).append(name);
    return path;
  }

  bool Scalar(const char* kind, std::string value) {
    if (ignoring_) return true;
    if (containers_.empty()) {
      topLevelKind_ = kind;
      ignoring_ = true;
      return true;
    }
    Store(NextValuePath(), std::move(value));
    return true;
  }

  bool StartContainer(const char* kind) {
    if (++depth_ > JsonConfigurationParser::kMaxDepth) {
      depthExceeded_ = true;
      return false;
    }
    if (ignoring_) return true;
    const bool isArray = std::string_view(kind) == "Array";
    if (containers_.empty()) {
      if (isArray) {
        topLevelKind_ = kind;
        ignoring_ = true;
        return true;
      }
      containers_.push_back(Container{false, true, std::string(), std::string()});
      return true;
    }
    std::string path = NextValuePath();
    containers_.push_back(Container{isArray, false, std::move(path), std::string()});
    return true;
  }

  bool EndContainer() {
    --depth_;
    if (ignoring_) return true;
    const Container& finished = containers_.back();
    // An empty object or array still makes its key exist, with no value.
    if (finished.Empty && !finished.IsRoot) Store(finished.Path, std::nullopt);
    containers_.pop_back();
    return true;
  }

  void Store(const std::string& path, std::optional<std::string> value) {
    const auto [it, inserted] = data_.try_emplace(path, std::move(value));
    // Also two different members may make one key ("a": [1] and "a:0").
    if (!inserted) NoteDuplicate(path);
  }

  void NoteDuplicate(const std::string& path) {
    if (!duplicate_) duplicate_ = path;
  }

  ConfigurationProvider::Data& data_;
  const std::vector<std::string_view>& numbers_;
  std::size_t nextNumber_ = 0;
  std::vector<Container> containers_;
  int depth_ = 0;
  bool ignoring_ = false;  // after a top level other than an object: only the syntax matters
  bool depthExceeded_ = false;
  std::optional<std::string> topLevelKind_;
  std::optional<std::string> duplicate_;
};

// "line L, position P" (both from 1) of a byte offset, for the reader's complaint.
std::string Where(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", position " + std::to_string(offset - lineStart + 1);
}

[[noreturn]] void ThrowNotJson(const std::string& complaint) {
  throw FormatException("Could not parse the JSON file.", std::make_exception_ptr(FormatException(complaint)));
}

}  // namespace

ConfigurationProvider::Data JsonConfigurationParser::Parse(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());

  const MaskedNumbers masked = MaskNumbers(text);
  ConfigurationProvider::Data data;
  KeyCollector collector(data, masked.Numbers);
  rapidjson::MemoryStream stream(masked.Text.data(), masked.Text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, collector);
  if (result.IsError()) {
    const std::string reason = collector.DepthExceeded()
                                   ? "The maximum nesting depth of " + std::to_string(kMaxDepth) + " was exceeded."
                                   : std::string(rapidjson::GetParseError_En(result.Code()));
    ThrowNotJson(reason + " (" + Where(text, result.Offset()) + ")");
  }
  // The reader takes a NUL byte for the end of the text; anything after it is no JSON.
  if (stream.Tell() != text.size()) {
    ThrowNotJson("Unexpected NUL character. (" + Where(text, stream.Tell()) + ")");
  }
  if (collector.TopLevelKind()) {
    throw FormatException("Top-level JSON element must be an object. Instead, '" + *collector.TopLevelKind() +
                          "' was found.");
  }
  if (collector.Duplicate()) {
    throw FormatException("A duplicate key '" + *collector.Duplicate() + "' was found.");
  }
  return data;
}

}  // namespace VantorServer
