// The text side of a command: a batch cut into its statements at the top-level ";", and
// each statement's @name parameters turned into "?" placeholders. Pure functions over text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/mysql/MySqlParameters.h"

namespace VantorServer {

class MySqlCommandText {
 public:
  struct Statement {
    std::string Sql;  // with "?" in place of each parameter name
    // For each "?" in order, the index of its parameter in the MySqlParameters.
    std::vector<int> ParameterIndexes;
  };

  // Cuts at every ";" outside quoted literals ('...', "...", `...`, with doubled quotes
  // and backslash escapes) and comments (-- , #, /* */); each piece is trimmed and empty
  // pieces are dropped. "SELECT 1;SELECT 2;" gives two statements.
  static std::vector<std::string> Split(std::string_view batch);

  // Replaces each @name (letters, digits, _, $, .) outside literals and comments that names
  // a member of `parameters` by "?". Other @names (session variables such as @_AccountUID)
  // and @@system variables stay as written; when `allowUserVariables` is false such a name
  // throws MySqlException, as the client vocabulary's "Allow User Variables" says.
  static Statement BindParameters(std::string_view statement, const MySqlParameters& parameters,
                                  bool allowUserVariables);

  // Both steps: the statements of a batch, ready to prepare.
  static std::vector<Statement> Prepare(std::string_view batch, const MySqlParameters& parameters,
                                        bool allowUserVariables);

  // Prepare, remembered: the program runs a handful of texts over and over, and the
  // outcome depends only on the text, the parameters' names in order and the flag. Each
  // thread keeps its own few recent outcomes, so that no lock is shared; a text that
  // throws is not remembered and throws again.
  static std::shared_ptr<const std::vector<Statement>> PrepareCached(std::string_view batch,
                                                                     const MySqlParameters& parameters,
                                                                     bool allowUserVariables);
};

}  // namespace VantorServer
