/*
 * Defines the SQL texts as constants, so that callers' values enter only as bound @ parameters.
 * Some are batches of two statements: the first changes data or calls a procedure, the second
 * selects what the caller reads. Such a pair has to run on one physical connection, because
 * LAST_INSERT_ID() and the @_ variables belong to the session.
 */
#include "data/Statements.h"

namespace VantorServer {

// An unknown name and a wrong hash both give no row, so the result does not tell them apart.
const std::string_view Statements::kValidateUser =
    "SELECT AccountUID FROM user_tb WHERE Username = @username AND PasswordHash = @passwordHash;";

const std::string_view Statements::kAccountNameExists = "SELECT AccountUID FROM account_tb WHERE AccountName = @username;";

const std::string_view Statements::kUserNameExists = "SELECT AccountUID FROM user_tb WHERE Username = @username;";

// The INSERT has no columns, so the batch's result is that of the SELECT. Status starts at 0 for
// each new user.
const std::string_view Statements::kInsertUser =
    "INSERT INTO user_tb (AccountUID,Username,PasswordHash,Email,Status) VALUES(@accountUID, @username, "
    "@passwordHash, @email, 0);SELECT LAST_INSERT_ID();";

// Given a unique key on AccountUID, a second login overwrites the key and its expiry instead of
// adding a row, so only the latest key stays stored.
const std::string_view Statements::kSetAuthKey =
    "INSERT INTO account_auth_tb (AccountUID, AuthKey, Expires) VALUES(@accountUid, @authKey, @expires) ON "
    "DUPLICATE KEY UPDATE AuthKey = @authKey, Expires=@expires;SELECT LAST_INSERT_ID();";

// The trailing blank is part of the text.
const std::string_view Statements::kGetAuthKey =
    "SELECT AuthKey FROM account_auth_tb WHERE AccountUID = @accountUid AND Expires > UTC_TIMESTAMP(); ";

// The trailing blank is part of the text.
const std::string_view Statements::kAccountUidByName = "SELECT AccountUID FROM account_tb WHERE AccountName = @accountName ";

// The CALL leaves its answers in the five @_ variables and the SELECT turns them into one row. The
// aliases must match the names in UserService::AccountLoginGetVantorRows.
const std::string_view Statements::kAccountLoginGetVantor =
    "CALL AccountLogin_Get_Vantor "
    "(@accountType,@accountName,@sdkName,@_AccountUID,@_AccountGrade,@_BlockReason,@_BlockEndTime,@_Result);"
    "SELECT @_AccountUID as 'AccountUID', @_AccountGrade as 'AccountGrade',@_BlockReason as "
    "'BlockReason',@_BlockEndTime as 'BlockEndTime',@_Result as 'Result';";

// The inner join drops a world without a server of type 3 and repeats a world that has two. Higher
// OrderNum comes first, ties go by ascending WorldUID. The columns given as literals are the same
// for every world.
const std::string_view Statements::kWorldList =
    "SELECT \r\n"
    "                WO.WorldUID as 'index', \r\n"
    "                WO.WorldState as 'state', \r\n"
    "                WO.WorldName as 'name', \r\n"
    "                SE.PublicServerIP as 'ip', \r\n"
    "                SE.PublicServerPort as 'port', \r\n"
    "                5 as 'recommended_server',\r\n"
    "                0 as 'new_server',\r\n"
    "                0 as 'user_connect',\r\n"
    "                0 as 'character_create',\r\n"
    "                1 as 'congestion',\r\n"
    "                0 as 'non_pk_server',\r\n"
    "                0 as 'nft_server',\r\n"
    "                0 as 'nft_block'\r\n"
    "            FROM world_tb AS WO\r\n"
    "            INNER JOIN server_tb AS SE ON SE.WorldUID = WO.WorldUID\r\n"
    "            WHERE SE.ServerType = 3\r\n"
    "            ORDER BY WO.OrderNum DESC, WO.WorldUID;";

// No ORDER BY, so the order of the characters is not fixed. lastLoginDate is LogoutTime in Unix
// seconds, and NULL where LogoutTime is NULL.
const std::string_view Statements::kCharacterList =
    "SELECT \r\n"
    "\t            1 as 'world_id',\r\n"
    "                Class as 'class_id',\r\n"
    "                CharacterName as 'name',\r\n"
    "                Lev as 'level',\r\n"
    "                UNIX_TIMESTAMP(LogoutTime) as 'lastLoginDate'\r\n"
    "            FROM\r\n"
    "\t            character_tb\r\n"
    "            WHERE AccountUID = @accountUid;";

}  // namespace VantorServer
