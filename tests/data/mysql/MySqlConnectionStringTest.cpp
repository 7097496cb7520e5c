// Connection strings: the MySQL-client vocabulary read into settings, as a table of texts.
#include <gtest/gtest.h>

#include "data/mysql/MySqlConnectionString.h"
#include "data/mysql/MySqlException.h"

namespace VantorServer {
namespace {

// The expected result for texts that set nothing.
MySqlConnectionString Defaults() { return MySqlConnectionString{}; }

// Expected is a whole settings object, so a key that also changed some other setting would fail
// its row.
struct Accepted {
  const char* Text;
  MySqlConnectionString Expected;
};

// Starts from the defaults, so a row names only what its text changes. The parameter is a plain
// function pointer, which a lambda converts to only while it captures nothing.
MySqlConnectionString With(void (*change)(MySqlConnectionString&)) {
  MySqlConnectionString settings;
  change(settings);
  return settings;
}

// Keys match without regard to case or inner blanks, so "DATASOURCE" and "Data Source" are one
// key. Only the first "=" parts key from value, which makes "Password=a=b" the password "a=b".
// Blanks around an unquoted value are dropped, and within quotes a doubled quote stands for one:
// 'a;b '' c' is read as a;b ' c.
TEST(MySqlConnectionStringTest, ReadsEverySpellingOfEveryKey) {
  // Rows whose value equals the default, such as "Pooling=ON" or "allow user variables=0", prove
  // only that the spelling is accepted, since an ignored key would give the same settings.
  const Accepted cases[] = {
      {"", Defaults()},
      {" ; ;", Defaults()},
      {"Server=db1", With([](auto& s) { s.Server = "db1"; })},
      {"host=db1", With([](auto& s) { s.Server = "db1"; })},
      {"Data Source=db1", With([](auto& s) { s.Server = "db1"; })},
      {"DATASOURCE = db1 ;", With([](auto& s) { s.Server = "db1"; })},
      {"Address=db1", With([](auto& s) { s.Server = "db1"; })},
      {"Port=3307", With([](auto& s) { s.Port = 3307; })},
      {"Database=qx_user_db", With([](auto& s) { s.Database = "qx_user_db"; })},
      {"Initial Catalog=qx_user_db", With([](auto& s) { s.Database = "qx_user_db"; })},
      {"User ID=app", With([](auto& s) { s.UserId = "app"; })},
      {"UserID=app", With([](auto& s) { s.UserId = "app"; })},
      {"uid=app", With([](auto& s) { s.UserId = "app"; })},
      {"User=app", With([](auto& s) { s.UserId = "app"; })},
      {"Username=app", With([](auto& s) { s.UserId = "app"; })},
      {"Password=secret", With([](auto& s) { s.Password = "secret"; })},
      {"pwd=secret", With([](auto& s) { s.Password = "secret"; })},
      {"Password=a=b", With([](auto& s) { s.Password = "a=b"; })},
      {"Password='a;b '' c'", With([](auto& s) { s.Password = "a;b ' c"; })},
      {"Password=\"x\"\"y\" ;Port=1", With([](auto& s) { s.Password = "x\"y", s.Port = 1; })},
      {"Password=  ", With([](auto& s) { s.Password = ""; })},
      {"Allow User Variables=true", With([](auto& s) { s.AllowUserVariables = true; })},
      {"AllowUserVariables=Yes", With([](auto& s) { s.AllowUserVariables = true; })},
      {"allow user variables=0", With([](auto& s) { s.AllowUserVariables = false; })},
      {"Pooling=false", With([](auto& s) { s.Pooling = false; })},
      {"Pooling=ON", With([](auto& s) { s.Pooling = true; })},
      {"Minimum Pool Size=2", With([](auto& s) { s.MinimumPoolSize = 2; })},
      {"Min Pool Size=2", With([](auto& s) { s.MinimumPoolSize = 2; })},
      {"Maximum Pool Size=7", With([](auto& s) { s.MaximumPoolSize = 7; })},
      {"Max Pool Size=7;MinPoolSize=7", With([](auto& s) { s.MaximumPoolSize = 7, s.MinimumPoolSize = 7; })},
      {"Connection Timeout=3", With([](auto& s) { s.ConnectionTimeoutSeconds = 3; })},
      {"Connect Timeout=0", With([](auto& s) { s.ConnectionTimeoutSeconds = 0; })},
      {"Server=a;Server=b", With([](auto& s) { s.Server = "b"; })},  // the later one wins
      {"Server=127.0.0.1;Port=3306;Database=qx_vantor_db;Uid=vantor;Pwd=p;Allow User Variables=True",
       With([](auto& s) {
         s.Server = "127.0.0.1", s.Port = 3306, s.Database = "qx_vantor_db", s.UserId = "vantor", s.Password = "p",
         s.AllowUserVariables = true;
       })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MySqlConnectionString::Parse(c.Text), c.Expected) << c.Text;
  }
}

// The table above builds its expected values from a default object and would follow a changed
// default without failing. Here the numbers are written out, so such a change is noticed.
TEST(MySqlConnectionStringTest, DefaultsAreTheClientVocabularysOwn) {
  const auto settings = MySqlConnectionString::Parse("Server=x");
  EXPECT_EQ(settings.Port, 3306);
  EXPECT_TRUE(settings.Pooling);
  EXPECT_FALSE(settings.AllowUserVariables);
  EXPECT_EQ(settings.MinimumPoolSize, 0u);
  EXPECT_EQ(settings.MaximumPoolSize, 100u);
  EXPECT_EQ(settings.ConnectionTimeoutSeconds, 15u);
}

TEST(MySqlConnectionStringTest, RefusesWhatItDoesNotKnowWithAClearError) {
  struct Refused {
    const char* Text;
    // Only a part of the message is compared, so the wording around it may change.
    const char* MessagePart;
  };
  // The port rows sit just outside the range, at 0 and 65536, and "33o6" shows that a number must
  // be read to its end, not up to the first odd character. "Min Pool Size=5;Max Pool Size=4" is
  // different: each value is valid by itself, and only the two together are refused.
  const Refused cases[] = {
      {"Colour=blue", "option 'Colour' is not supported"},
      {"Server=x;SslMode=Required", "option 'SslMode' is not supported"},
      {"Server", "not of the form key=value"},
      {"Server=x;junk;Port=1", "not of the form key=value"},
      {"=x", "a value has no key"},
      {"Port=0", "'Port' must be a whole number from 1 to 65535"},
      {"Port=65536", "'Port'"},
      {"Port=33o6", "'Port'"},
      {"Port=-1", "'Port'"},
      {"Port=", "'Port'"},
      {"Pooling=maybe", "'Pooling' is not a boolean"},
      {"Max Pool Size=0", "'Max Pool Size'"},
      {"Min Pool Size=5;Max Pool Size=4", "Minimum Pool Size (5) is above Maximum Pool Size (4)"},
      {"Connection Timeout=99999999999", "'Connection Timeout'"},
      {"Password='unclosed", "has no closing quote"},
      {"Password='x' y", "unexpected text after the quoted value"},
  };
  for (const auto& c : cases) {
    try {
      MySqlConnectionString::Parse(c.Text);
      // Records the failure and goes on, so one accepted text doesn't hide the rows after it. An
      // exception of a type unrelated to MySqlException would pass the catch below and end the
      // loop.
      ADD_FAILURE() << "accepted: " << c.Text;
    } catch (const MySqlException& e) {
      EXPECT_NE(std::string(e.what()).find(c.MessagePart), std::string::npos) << c.Text << " -> " << e.what();
      // Callers may test the number instead of the text, so every refusal in the table has to
      // carry the layer's own one.
      EXPECT_EQ(e.ErrorNumber(), MySqlException::kLayerError);
    }
  }
}

// The marker s3cr3t turns up after the cut as a bare item, a key, a number, a boolean and an
// unclosed quoted value. These are the places where the messages tested above would name a key or
// describe an item, so after an unquoted password the parser must word its errors without quoting
// the text.
TEST(MySqlConnectionStringTest, ErrorsNeverEchoAPassword) {
  // A ";" inside an unquoted password cuts it: what follows may be any part of the secret.
  const char* const cases[] = {
      "Password=s3cr3t;tail-of-s3cr3t",
      "Password=pa;s3cr3t=x",
      "Password=pa;Port=s3cr3t",
      "Password=pa;Pooling=s3cr3t",
      "Password=pa;Server='s3cr3t",
  };
  for (const char* text : cases) {
    try {
      MySqlConnectionString::Parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const MySqlException& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
  // Quoted, the password cannot have been cut, and later errors name their item as usual.
  try {
    // The ";" belongs to the value here, because the closing quote marks where the password ends.
    MySqlConnectionString::Parse("Password='pa;ss';Colour=blue");
    FAIL();
  } catch (const MySqlException& e) {
    EXPECT_NE(std::string(e.what()).find("option 'Colour' is not supported"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace VantorServer
