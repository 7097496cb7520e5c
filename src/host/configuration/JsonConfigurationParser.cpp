#include "host/configuration/JsonConfigurationParser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "host/configuration/ConfigurationPath.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr unsigned kParseFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Receives the reader's events and stores every scalar under its full path. The whole text
// is read before a duplicate key or a top level other than an object is reported, so that
// a text which is not JSON at all is always reported as such.
class KeyCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, KeyCollector> {
 public:
  explicit KeyCollector(ConfigurationProvider::Data& data) : data_(data) {}

  bool Null() { return Scalar("Null", std::string()); }
  bool Bool(bool value) { return Scalar(value ? "True" : "False", value ? "True" : "False"); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) { return Scalar("Number", std::string(text, length)); }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Scalar("String", std::string(text, length)); }

  bool StartObject() { return StartContainer("Object"); }
  bool StartArray() { return StartContainer("Array"); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (ignoring_) return true;
    Container& object = containers_.back();
    object.Empty = false;
    object.MemberPath = ChildPath(object, std::string_view(text, length));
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
    if (!inserted && !duplicate_) duplicate_ = path;
  }

  ConfigurationProvider::Data& data_;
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

  ConfigurationProvider::Data data;
  KeyCollector collector(data);
  rapidjson::MemoryStream stream(text.data(), text.size());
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
