// Every SQL text that the server sends to MySQL, byte for byte, with the database each one
// runs on. The @names are bound parameters; the @_ names of the procedure call are session
// variables that the server fills.
#pragma once

#include <string_view>

namespace VantorServer {

struct Statements {
  // user database (qx_user_db)
  static const std::string_view kValidateUser;       // @username, @passwordHash
  static const std::string_view kUserNameExists;     // @username
  static const std::string_view kInsertUser;         // @accountUID, @username, @passwordHash, @email
  // vantor database (qx_vantor_db)
  static const std::string_view kAccountNameExists;  // @username
  static const std::string_view kAccountUidByName;   // @accountName
  static const std::string_view kAccountLoginGetVantor;  // @accountType, @accountName, @sdkName
  static const std::string_view kWorldList;          // no parameters; 18 lines joined by CR LF
  // game database (qx_game_db)
  static const std::string_view kSetAuthKey;         // @accountUid, @authKey, @expires
  static const std::string_view kGetAuthKey;         // @accountUid
  static const std::string_view kCharacterList;      // @accountUid; 9 lines joined by CR LF
};

}  // namespace VantorServer
