// The account routes of the HTTP API against the real test database, called as the router
// calls them: registration and login over forms (quotes, NUL bytes and SQL text stored
// exactly), the guest restore with its console line, a database that does not answer, and
// no password or login key in any log or console line.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/ApiRoutes.h"
#include "data/MySQLRepository.h"
#include "data/UserService.h"
#include "data/WorldService.h"
#include "host/ServiceProvider.h"
#include "host/logging/LoggerFactory.h"
#include "data/Helpers.h"
#include "integration/MySqlTestSupport.h"

namespace VantorServer {
namespace {

using Api::ApiRoute;
using Http::HttpRequest;
using Http::HttpResponse;

// The prefix ends right before the digits of the id, which lets UserId parse what follows.
// Comparisons are byte for byte, so the spelling counts: return_msg here, return_Msg in the
// failure text.
constexpr std::string_view kSucceededPrefix = R"({"status":1,"return_code":"success","return_msg":"success","user_id":)";
constexpr std::string_view kFailedText = R"({"status":0,"return_code":"error","return_Msg":"error"})";
const std::string kForm = "application/x-www-form-urlencoded";

// Percent-encodes every byte that is not a letter or digit.
std::string FormValue(std::string_view text) {
  // The high four bits pick the first digit and the low four the second: a quote, 0x27, becomes
  // %27. The bytes are read as unsigned char because std::isalnum is undefined for most negative
  // values, and a negative byte would index kHex out of range.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps the message of each entry, and the text of its exception as a line of its own, so a search
// for secrets covers both. The loggers hold a plain pointer to the provider, which must outlive
// them; the fixture keeps it in logs_.
class RecordingProvider : public ILoggerProvider {
 public:
  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view) override {
    struct Logger : IProviderLogger {
      RecordingProvider* owner;
      void Log(const LogEntry& entry) override {
        std::lock_guard lock(owner->mutex_);
        owner->lines_.emplace_back(entry.Message);
        if (entry.Exception) owner->lines_.emplace_back(entry.Exception->what());
      }
    };
    auto logger = std::make_shared<Logger>();
    logger->owner = this;
    return logger;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs the account routes without a socket: Build wires the container and the routes, Post picks a
// route and waits for its handler, and log and console output is collected for
// ExpectNoSecretsLogged.
class ApiAccountEndpointsTest : public Testing::PrivateDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabaseTest::SetUpTestSuite();
    // ProgramState::Config is shared by the whole process and Build overwrites it. It is put back
    // when the suite ends, or later suites would read the connection strings of these private
    // databases.
    previousConfig_ = ProgramState::Config;
  }
  static void TearDownTestSuite() {
    ProgramState::Config = previousConfig_;
    PrivateDatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check Build
    // would run with no databases behind it.
    if (HasFatalFailure()) return;
    // LoginSuccesses is static and outlives a test; an entry left under the same account id would
    // let a TryGet below succeed without a login.
    UserService::LoginSuccesses.Clear();
    Build(ConnectionStrings());
  }

  // The container as the program registers it, over the private databases.
  void Build(std::vector<std::pair<std::string, std::string>> config) {
    config.emplace_back("APILinkCode", "link-code-1");
    auto root = std::make_shared<Testing::FixedConfiguration>(std::move(config));
    ProgramState::Config = root;
    services_ = std::make_unique<ServiceProvider>();
    services_->AddInstance<IConfigurationRoot>(root);
    auto factory = std::make_shared<LoggerFactory>();
    // At a higher minimum a password written at Trace would not reach logs_, and the check for
    // secrets would pass without seeing it.
    factory->SetMinimumLevel(LogLevel::Trace);
    factory->AddProvider(logs_);
    services_->AddInstance<LoggerFactory>(factory);
    services_->AddTransient<MySQLRepository>(
        [](ServiceProvider& sp) { return std::make_shared<MySQLRepository>(sp.GetLogger<MySQLRepository>()); });
    services_->AddTransient<UserService>([](ServiceProvider& sp) {
      return std::make_shared<UserService>(sp.GetRequiredService<MySQLRepository>(),
                                           sp.GetRequiredService<WorldService>(), sp.GetLogger<UserService>());
    });
    services_->AddTransient<WorldService>([](ServiceProvider& sp) {
      return std::make_shared<WorldService>(sp.GetRequiredService<MySQLRepository>(), nullptr,
                                            sp.GetLogger<WorldService>());
    });
    Api::ApiRouteOptions options;
    options.console = std::make_shared<const Api::ApiConsole>([this](std::string_view line) {
      std::lock_guard lock(consoleMutex_);
      console_.emplace_back(line);
    });
    // Comes last because the routes are built from services_. When Build runs a second time, the
    // former provider is already gone while routes_ still holds the old routes, so no request may
    // be posted before this assignment.
    routes_ = Api::ApiRoutes::Build(*services_, options);
  }

  // Finds the route by exact path and blocks until its handler has finished, so the local request
  // outlives the call. An empty contentType leaves the header out altogether. It writes no fixture
  // member itself, so several threads can post at once.
  HttpResponse Post(const std::string& path, std::string body, const std::string& contentType = kForm) {
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    request.body = std::move(body);
    if (!contentType.empty()) request.headers.Add("Content-Type", contentType);
    request.remote = {boost::asio::ip::make_address("10.4.5.6"), 40000};
    for (auto& route : routes_) {
      if (route.method == "POST" && route.path == path) return Testing::Await(route.handler(request));
    }
    ADD_FAILURE() << "no route " << path;
    return {};
  }

  HttpResponse Register(const std::string& name, const std::string& password, const std::string& email) {
    // Encoding keeps an & or = inside a value from being read as a separator. The name travels as
    // username here but as account in Login.
    return Post("/register", "username=" + FormValue(name) + "&password=" + FormValue(password) +
                                 "&email=" + FormValue(email));
  }
  HttpResponse Login(const std::string& name, const std::string& password) {
    return Post("/login", "account=" + FormValue(name) + "&password=" + FormValue(password));
  }

  static std::string UniqueName(const std::string& base) {
    // Static, so names stay distinct over all tests of the process, as in alice_api_1 and
    // bob_api_2. The counter has no lock: make names before starting threads.
    static int counter = 0;
    return base + "_api_" + std::to_string(++counter);
  }

  std::vector<std::string> Console() {
    std::lock_guard lock(consoleMutex_);
    return console_;
  }

  static void ExpectJsonAnswer(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.Fields(), (std::vector<Http::HttpHeaders::Field>{{"Content-Type", "application/json"}}));
  }

  // The id of a success text, or 0.
  static std::int64_t UserId(std::string_view text) {
    // If 12} follows the prefix, the first non-digit is at 2 and 12 is parsed. 0 can stand for
    // failure because the tests demand registered ids above 0.
    if (!text.starts_with(kSucceededPrefix)) return 0;
    text.remove_prefix(kSucceededPrefix.size());
    return std::stoll(std::string(text.substr(0, text.find_first_not_of("0123456789"))));
  }

  // The login key of a success text, or "".
  static std::string Key(std::string_view text) {
    // The searched text has 9 characters, so the key starts at at + 9. A key has 38, as long as a
    // GUID in braces; substr stops at the end of the text, so a shorter key shows up in the size
    // checks.
    const std::size_t at = text.find(R"("token":")");
    if (at == std::string_view::npos) return "";
    return std::string(text.substr(at + 9, 38));
  }

  // An empty secret is found in any line, so a key that Key could not read makes this check fail
  // instead of passing unnoticed.
  void ExpectNoSecretsLogged(const std::vector<std::string>& secrets) {
    std::vector<std::string> lines = logs_->Lines();
    for (const auto& line : Console()) lines.push_back(line);
    for (const auto& line : lines) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  static inline std::shared_ptr<IConfigurationRoot> previousConfig_;
  std::shared_ptr<RecordingProvider> logs_ = std::make_shared<RecordingProvider>();
  std::unique_ptr<ServiceProvider> services_;
  std::vector<ApiRoute> routes_;
  std::mutex consoleMutex_;
  std::vector<std::string> console_;
};

TEST_F(ApiAccountEndpointsTest, RegisterThenLogInIssuesAKey) {
  const std::string name = UniqueName("alice");
  const auto registered = Register(name, "Pa55-word", name + "@example.com");
  ExpectJsonAnswer(registered);
  const std::int64_t id = UserId(registered.body);
  ASSERT_GT(id, 0) << registered.body;
  EXPECT_EQ(registered.body, std::string(kSucceededPrefix) + std::to_string(id) + "}");

  const auto login = Login(name, "Pa55-word");
  ExpectJsonAnswer(login);
  EXPECT_EQ(UserId(login.body), id) << login.body;
  const std::string key = Key(login.body);
  EXPECT_EQ(key.size(), 38u);
  EXPECT_EQ(login.body, std::string(kSucceededPrefix) + std::to_string(id) + R"(,"token":")" + key + R"("})");
  const auto issued = UserService::LoginSuccesses.TryGet(static_cast<std::uint64_t>(id));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->IPAddress, boost::asio::ip::make_address("10.4.5.6"));
  EXPECT_TRUE(Console().empty());
  ExpectNoSecretsLogged({"Pa55-word", key, Helpers::Hash(std::string("Pa55-word"))});
}

TEST_F(ApiAccountEndpointsTest, RefusalsAreToldByTheTextWithStatus200) {
  const std::string name = UniqueName("bob");
  ASSERT_GT(UserId(Register(name, "right", "b@example.com").body), 0);
  const auto wrong = Login(name, "wrong");
  ExpectJsonAnswer(wrong);
  EXPECT_EQ(wrong.body, kFailedText);
  // Password and email differ from the first registration, so the taken name alone causes the
  // refusal.
  const auto again = Register(name, "other", "c@example.com");
  ExpectJsonAnswer(again);
  EXPECT_EQ(again.body, kFailedText);
  const auto empty = Login("", "");
  EXPECT_EQ(empty.body, kFailedText);
}

// Quotes, NUL bytes, SQL text and non-ASCII letters reach the database as they were sent.
TEST_F(ApiAccountEndpointsTest, FieldsAreStoredExactly) {
  using namespace std::string_literals;
  const std::vector<std::string> names = {
      "o'brien\"" + UniqueName("q"),
      "x'; DROP TABLE user_tb; --" + UniqueName("s"),
      "nul\0byte"s + UniqueName("n"),
      "\xC3\xA9l\xC3\xA8ve" + UniqueName("u"),
  };
  for (const auto& name : names) {
    const std::string password = "p'\"\0;--"s + name;
    const auto registered = Register(name, password, "e'\"@example.com");
    const std::int64_t id = UserId(registered.body);
    ASSERT_GT(id, 0) << registered.body;
    // Read over the admin connection, so that an alteration the service makes when writing and
    // undoes when reading cannot hide.
    const auto stored = databases_->Admin().Rows("SELECT Username, PasswordHash, Email FROM `" + databases_->User +
                                                 "`.user_tb WHERE AccountUID = " + std::to_string(id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], name);
    EXPECT_EQ(stored[0][1], Helpers::Hash(password));
    EXPECT_EQ(stored[0][2], "e'\"@example.com");
    EXPECT_EQ(UserId(Login(name, password).body), id);
  }
  // Four rows, one for each name: the table survived the DROP text and nothing was stored twice.
  // This relies on user_tb being empty when the test starts.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT COUNT(*) FROM `" + databases_->User + "`.user_tb"),
            std::to_string(names.size()));
}

TEST_F(ApiAccountEndpointsTest, GuestRestorePrintsTheTextWithoutItsKey) {
  const std::string name = UniqueName("guest");
  const std::int64_t id = UserId(Register(name, "guest-pw", "g@example.com").body);
  ASSERT_GT(id, 0);
  const std::string answer = "{\r\n  \"Code\": \"200\",\r\n  \"DeviceID\": \"link-code-1\"\r\n}";

  const auto restored = Post("/auth/guestRestore", R"({"LinkID":")" + name + R"(","LinkPW":"guest-pw"})", "");
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, answer);
  EXPECT_TRUE(restored.headers.Empty());
  // The response tells nothing of the login, so this entry is the proof that a key was issued, and
  // the source of the key for the search below.
  const auto issued = UserService::LoginSuccesses.TryGet(static_cast<std::uint64_t>(id));
  ASSERT_TRUE(issued);

  // A wrong password gets the same answer as the right one; only the console line tells them
  // apart.
  const auto wrong = Post("/auth/guestRestore", R"({"LinkID":")" + name + R"(","LinkPW":"nope"})", "text/plain");
  EXPECT_EQ(wrong.body, answer);

  EXPECT_EQ(Console(), (std::vector<std::string>{
                           "GUESTLOGIN RESULT: " + std::string(kSucceededPrefix) + std::to_string(id) + "}",
                           "GUESTLOGIN RESULT: " + std::string(kFailedText),
                       }));
  ExpectNoSecretsLogged({issued->AuthKey, "guest-pw"});
}

TEST_F(ApiAccountEndpointsTest, GuestRestoreWithNullBodyCountsNoAttempt) {
  // LoginAttempts is not cleared in SetUp, so the count is compared with its value before the
  // request, not with 0.
  const std::size_t attempts = UserService::LoginAttempts.Count();
  const auto response = Post("/auth/guestRestore", "null", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(Console().empty());
  EXPECT_EQ(UserService::LoginAttempts.Count(), attempts);
}

TEST_F(ApiAccountEndpointsTest, DatabaseThatDoesNotAnswerFailsTheRequest) {
  // Replaces the container made in SetUp. Nothing is expected to listen on port 1, and the timeout
  // bounds the wait if the attempt hangs.
  Build({{"ConnectionStrings:qx_user_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"},
         {"ConnectionStrings:qx_vantor_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"},
         {"ConnectionStrings:qx_game_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"}});
  for (const auto& response : {Login("a", "secret-pw"), Register("a", "secret-pw", "e"),
                               Post("/auth/guestRestore", R"({"LinkID":"a","LinkPW":"secret-pw"})", "")}) {
    // A database error is a 500 without body or headers, unlike a refusal, which is a 200 with
    // kFailedText.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(response.headers.Empty());
  }
  EXPECT_TRUE(Console().empty());
  ExpectNoSecretsLogged({"secret-pw"});
}

// Many logins at once over the routes, each request with a service of its own.
TEST_F(ApiAccountEndpointsTest, ConcurrentLoginsEachGetTheirOwnKey) {
  constexpr int kUsers = 8;
  std::vector<std::string> names;
  for (int i = 0; i < kUsers; ++i) {
    names.push_back(UniqueName("many"));
    ASSERT_GT(UserId(Register(names.back(), "pw", "m@example.com").body), 0);
  }
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<std::string> keys(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) keys[i] = Key(Login(names[i], "pw").body);
    });
  }
  for (auto& thread : threads) thread.join();
  // Two users with the same key shrink the set, and so do two failed logins, both giving an empty
  // key. A single failed login is caught by the length check.
  std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kUsers));
  for (const auto& key : keys) EXPECT_EQ(key.size(), 38u);
}

}  // namespace
}  // namespace VantorServer
