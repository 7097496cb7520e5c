// The settings of one MySQL connection string, in the usual MySQL-client vocabulary
// ("Server=127.0.0.1;Port=3306;Database=qx_user_db;User ID=app;Password=...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VantorServer {

class MySqlConnectionString {
 public:
  // Keys (case-insensitive, blanks around keys and values ignored, ";"-separated, empty
  // segments allowed); a value may be quoted with ' or " (a doubled quote inside stands for
  // itself), which keeps ";" and blanks in it:
  //   Server | Host | Data Source | DataSource | Address | Addr | Network Address   text
  //   Port                                                                          1..65535
  //   Database | Initial Catalog                                                    text
  //   User ID | UserID | Uid | User | Username | User name                          text
  //   Password | Pwd                                                                text
  //   Allow User Variables | AllowUserVariables                                     boolean
  //   Pooling                                                                       boolean
  //   Minimum Pool Size | Min Pool Size | MinimumPoolSize | MinPoolSize             0..
  //   Maximum Pool Size | Max Pool Size | MaximumPoolSize | MaxPoolSize             1..
  //   Connection Timeout | Connect Timeout | ConnectionTimeout | ConnectTimeout     seconds, 0..
  // Booleans: true/false, yes/no, on/off, 1/0. An unknown key, a segment without "=", a
  // malformed value or Minimum > Maximum Pool Size throws MySqlException (number 0).
  // The empty text is valid and names no server: opening such a connection fails.
  static MySqlConnectionString Parse(std::string_view text);

  std::string Server;  // the client connects over TCP, also for "localhost"
  std::uint16_t Port = 3306;
  std::string Database;
  std::string UserId;
  std::string Password;
  // Without it an @name that is not a parameter of the statement is refused; with it the
  // name goes to the server unchanged (a session variable).
  bool AllowUserVariables = false;
  bool Pooling = true;
  std::uint32_t MinimumPoolSize = 0;
  std::uint32_t MaximumPoolSize = 100;
  // Bounds opening a connection (TCP connect and handshake) and waiting for a free pooled
  // one; 0 means no limit. Statements themselves have no time limit.
  std::uint32_t ConnectionTimeoutSeconds = 15;

  bool operator==(const MySqlConnectionString&) const = default;
};

}  // namespace VantorServer
