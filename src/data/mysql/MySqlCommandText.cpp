#include "data/mysql/MySqlCommandText.h"

#include <algorithm>

#include "data/mysql/MySqlException.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// The end of the quoted literal or identifier that opens at `at`. Strings ('...' and
// "...") honour backslash escapes; all three forms take a doubled quote as one quote.
// An unterminated literal runs to the end of the text; the server reports it.
std::size_t SkipQuoted(std::string_view sql, std::size_t at) {
  const char quote = sql[at++];
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == '\\' && quote != '`') {
      at += 2;
      continue;
    }
    if (c == quote) {
      if (at + 1 < sql.size() && sql[at + 1] == quote) {
        at += 2;
        continue;
      }
      return at + 1;
    }
    ++at;
  }
  return sql.size();
}

// The end of the comment that opens at `at`, or `at` when none opens there.
std::size_t SkipComment(std::string_view sql, std::size_t at) {
  const char c = sql[at];
  const char next = at + 1 < sql.size() ? sql[at + 1] : '\0';
  // "--" opens a comment only when a blank, a control character or the end follows it.
  const bool dashes = c == '-' && next == '-' &&
                      (at + 2 >= sql.size() || IsAsciiWhiteSpace(sql[at + 2]) ||
                       static_cast<unsigned char>(sql[at + 2]) < 0x20);
  if (c == '#' || dashes) {
    const std::size_t end = sql.find('\n', at);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '/' && next == '*') {
    const std::size_t end = sql.find("*/", at + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  return at;
}

// True when the piece holds anything besides blanks and comments; the server refuses an
// empty statement, and "SELECT 1; -- done" is one statement.
bool HasCode(std::string_view piece) {
  std::size_t at = 0;
  while (at < piece.size()) {
    if (IsAsciiWhiteSpace(piece[at])) {
      ++at;
    } else if (const std::size_t end = SkipComment(piece, at); end != at) {
      at = end;
    } else {
      return true;
    }
  }
  return false;
}

// Outcomes remembered per thread; past this many texts the least recently used is dropped.
constexpr std::size_t kCachedTexts = 32;

struct CachedText {
  std::string Batch;
  std::vector<std::string> Names;
  bool AllowUserVariables = false;
  std::shared_ptr<const std::vector<MySqlCommandText::Statement>> Statements;

  bool Matches(std::string_view batch, const MySqlParameters& parameters, bool allowUserVariables) const {
    if (AllowUserVariables != allowUserVariables || Batch != batch) return false;
    const auto& items = parameters.Items();
    if (items.size() != Names.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].Name != Names[i]) return false;
    }
    return true;
  }
};

}  // namespace

std::vector<std::string> MySqlCommandText::Split(std::string_view batch) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  std::size_t at = 0;
  auto emit = [&](std::size_t end) {
    const std::string_view piece = TrimAsciiWhiteSpace(batch.substr(start, end - start));
    if (HasCode(piece)) statements.emplace_back(piece);
  };
  while (at < batch.size()) {
    const char c = batch[at];
    if (c == '\'' || c == '"' || c == '`') {
      at = SkipQuoted(batch, at);
    } else if (const std::size_t end = SkipComment(batch, at); end != at) {
      at = end;
    } else if (c == ';') {
      emit(at);
      start = ++at;
    } else {
      ++at;
    }
  }
  emit(batch.size());
  return statements;
}

MySqlCommandText::Statement MySqlCommandText::BindParameters(std::string_view sql, const MySqlParameters& parameters,
                                                             bool allowUserVariables) {
  Statement statement;
  statement.Sql.reserve(sql.size());
  std::size_t copied = 0;  // sql[copied, at) is still to be appended
  std::size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == '\'' || c == '"' || c == '`') {
      at = SkipQuoted(sql, at);
      continue;
    }
    if (const std::size_t end = SkipComment(sql, at); end != at) {
      at = end;
      continue;
    }
    if (c == '?') {
      // A bare "?" would become a placeholder that no parameter fills.
      throw MySqlException("Positional '?' parameters are not supported; name the parameter with '@'");
    }
    if (c != '@') {
      ++at;
      continue;
    }
    const std::size_t start = at;
    ++at;
    if (at < sql.size() && sql[at] == '@') {  // @@system_variable, @@session.name
      ++at;
      while (at < sql.size() && IsNameChar(sql[at])) ++at;
      continue;
    }
    if (at < sql.size() && (sql[at] == '\'' || sql[at] == '"' || sql[at] == '`')) {  // @'quoted variable'
      at = SkipQuoted(sql, at);
      if (!allowUserVariables) {
        throw MySqlException("User variable " + std::string(sql.substr(start, at - start)) +
                             " is refused; set 'Allow User Variables=true' in the connection string to use it");
      }
      continue;
    }
    while (at < sql.size() && IsNameChar(sql[at])) ++at;
    const std::string_view name = sql.substr(start + 1, at - start - 1);
    if (name.empty()) continue;  // a lone "@" is the server's to judge
    const int index = parameters.Find(name);
    if (index < 0) {
      if (!allowUserVariables) {
        throw MySqlException("Parameter '@" + std::string(name) +
                             "' must be defined. To use this as a variable, set 'Allow User Variables=true' in the "
                             "connection string.");
      }
      continue;  // a session variable: the server's, unchanged
    }
    statement.Sql.append(sql.substr(copied, start - copied));
    statement.Sql += '?';
    copied = at;
    statement.ParameterIndexes.push_back(index);
  }
  statement.Sql.append(sql.substr(copied));
  return statement;
}

std::vector<MySqlCommandText::Statement> MySqlCommandText::Prepare(std::string_view batch,
                                                                   const MySqlParameters& parameters,
                                                                   bool allowUserVariables) {
  std::vector<Statement> statements;
  for (const std::string& piece : Split(batch)) {
    statements.push_back(BindParameters(piece, parameters, allowUserVariables));
  }
  return statements;
}

std::shared_ptr<const std::vector<MySqlCommandText::Statement>> MySqlCommandText::PrepareCached(
    std::string_view batch, const MySqlParameters& parameters, bool allowUserVariables) {
  // Most recently used first.
  thread_local std::vector<CachedText> cache;
  for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
    if (!entry->Matches(batch, parameters, allowUserVariables)) continue;
    if (entry != cache.begin()) std::rotate(cache.begin(), entry, entry + 1);
    return cache.front().Statements;
  }
  auto statements = std::make_shared<const std::vector<Statement>>(Prepare(batch, parameters, allowUserVariables));
  CachedText fresh{std::string(batch), {}, allowUserVariables, statements};
  fresh.Names.reserve(parameters.Items().size());
  for (const MySqlParameter& parameter : parameters.Items()) fresh.Names.push_back(parameter.Name);
  if (cache.size() >= kCachedTexts) cache.pop_back();
  cache.insert(cache.begin(), std::move(fresh));
  return statements;
}

}  // namespace VantorServer
