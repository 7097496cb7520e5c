// The MySQL client layer against the real test server: parameters travel as exact bytes,
// batches and procedure calls, session variables, errors, serialization per connection
// object, and a server that goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "data/mysql/MySqlConnection.h"
#include "data/mysql/MySqlException.h"
#include "data/mysql/MySqlPool.h"
#include "host/WorkerPool.h"
#include "integration/MySqlTestSupport.h"
#include "integration/TcpProxy.h"

namespace VantorServer {
namespace {

using Testing::Await;
using Testing::ConnectionStringFor;

// The base class makes the private databases once for the suite and empties their tables before
// each test, so a test may count on empty tables. Anything else a test creates, such as a stored
// procedure, stays until the suite's databases are dropped, so its name must not clash with one
// from another test.
class MySqlConnectionTest : public Testing::PrivateDatabaseTest {
 protected:
  // Every test gets a connection string of its own text, hence a pool of its own.
  std::string OwnConnectionString(const std::string& extra = "") {
    // The hash of the running test's name picks a timeout from 10 to 59 seconds: a remainder of 37
    // gives "Connection Timeout=47". Two calls in one test with the same `extra` return the same
    // text, so objects made from them share a pool; a different `extra` leads to a different pool.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string text = ConnectionStringFor(databases_->User, "Allow User Variables=true");
    text += ";Connection Timeout=" + std::to_string(10 + (std::hash<std::string>{}(info->name()) % 50));
    if (!extra.empty()) text += ";" + extra;
    return text;
  }

};


TEST_F(MySqlConnectionTest, TextParametersTravelAsTheirExactBytes) {
  MySqlConnection connection(OwnConnectionString());
  // The string with zero bytes needs its explicit length of 11 (3 + 1 + 6 + 1); built from the
  // literal alone it would end at the first zero and test nothing beyond "nul".
  const std::string cases[] = {
      "",
      "plain",
      "it's \"quoted\" `back`",
      "back\\slash\\",
      std::string("nul\0inside\0", 11),
      "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 \xC3\xA9",  // Hangul, an emoji, an accented letter
      "'); DROP TABLE user_tb; --",
      "@username ? ; /* not a comment */",
      std::string(300, 'x'),           // longer than the first fetch buffer
      std::string(100000, '\xC3') ,    // not UTF-8 on its own: bytes still travel unchanged
  };
  for (const std::string& text : cases) {
    MySqlParameters parameters;
    parameters.AddText("value", text);
    // A binary result column, so that the server returns the bytes without checking them.
    const MySqlResultSet result = Await(connection.Query("SELECT CAST(@value AS BINARY) AS v", parameters));
    // An ASSERT, because the next line indexes row 0 and must not run on an empty result.
    ASSERT_EQ(result.Rows.size(), 1u);
    EXPECT_EQ(result.Rows[0][0].Bytes(), text) << "length " << text.size();
  }
}

TEST_F(MySqlConnectionTest, NumbersNullAndDatesRoundTrip) {
  MySqlConnection connection(OwnConnectionString());
  using namespace std::chrono;
  // A leap day just before midnight with a six-digit fraction: a lost fraction, a shifted time
  // zone or a wrong calendar rule would each change the value that comes back.
  const auto when = sys_days{2024y / 2 / 29} + 23h + 59min + 58s + microseconds(123456);
  MySqlParameters parameters;
  // The extremes show that signedness survives: UINT64_MAX does not fit a signed 64-bit value, and
  // INT64_MIN has no positive counterpart. The two empty optionals must arrive as SQL NULL, not as
  // 0 or an empty text.
  parameters.AddInt64("min", INT64_MIN)
      .AddUInt64("max", UINT64_MAX)
      .AddUInt8("byte", 255)
      .AddInt64("none", std::nullopt)
      .AddText("noText", std::nullopt)
      .AddDateTime("when", when);
  const MySqlResultSet result =
      Await(connection.Query("SELECT @min AS a, @max AS b, @byte AS c, @none AS d, @noText AS e, @when AS f", parameters));
  ASSERT_EQ(result.Rows.size(), 1u);
  const auto& row = result.Rows[0];
  EXPECT_EQ(row[0].ToInt64(), INT64_MIN);
  EXPECT_EQ(row[1].ToUInt64(), UINT64_MAX);
  EXPECT_EQ(row[2].ToInt64(), 255);
  EXPECT_TRUE(row[3].IsNull());
  EXPECT_TRUE(row[4].IsNull());
  EXPECT_EQ(row[5].ToTimePoint(), when);
}

TEST_F(MySqlConnectionTest, BatchRunsInOrderOnOneConnectionAndAnswersWithItsSelect) {
  MySqlConnection connection(OwnConnectionString());
  MySqlParameters parameters;
  parameters.AddText("name", "batch").AddText("hash", "");
  // The INSERT yields no result set, so the value comes from the SELECT after it. LAST_INSERT_ID()
  // is kept per server session, so both statements have to run on the same connection for the id
  // to be the new row's.
  const std::int64_t id = Await(connection.QuerySingleInt64(
      "INSERT INTO user_tb (Username, PasswordHash, Status) VALUES (@name, @hash, 0);SELECT LAST_INSERT_ID();",
      parameters));
  EXPECT_GT(id, 0);
  // The admin connection is a separate session, so finding the row there also shows that the
  // insert was committed.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT AccountUID FROM `" + databases_->User + "`.user_tb WHERE Username='batch'"),
            std::to_string(id));

  // A statement after a quoted ";" and comments is still one statement.
  const MySqlResultSet result =
      Await(connection.Query("SELECT ';' AS a /* ; */ -- ;\n, 2 AS b; SELECT 3 AS c;  ", MySqlParameters{}));
  // Two columns identify the first SELECT. Splitting at the quoted ";" or at one inside a comment
  // would have broken that statement, and answering with the last SELECT would have given a single
  // column.
  ASSERT_EQ(result.Columns.size(), 2u);
  EXPECT_EQ(result.Rows[0][0].ToString(), ";");
  EXPECT_EQ(result.Rows[0][1].ToInt64(), 2);
}

TEST_F(MySqlConnectionTest, SessionVariablesPassThroughOnlyWhenAllowed) {
  MySqlParameters parameters;
  parameters.AddInt64("p", 41);
  // `@p` is a supplied parameter and is replaced, giving 41 + 1 = 42; `@_AccountUID` is not
  // supplied and has to reach the server as a session variable; '@p' inside quotes is plain text
  // and must stay as it is.
  const std::string batch = "SET @_AccountUID = @p + 1;SELECT @_AccountUID AS 'AccountUID', '@p' AS literal, @p AS p";

  MySqlConnection allowed(OwnConnectionString());
  const MySqlResultSet result = Await(allowed.Query(batch, parameters));
  ASSERT_EQ(result.Rows.size(), 1u);
  EXPECT_EQ(result.Columns[0].Name, "AccountUID");
  EXPECT_EQ(result.Rows[0][0].ToInt64(), 42);
  EXPECT_EQ(result.Rows[0][1].ToString(), "@p");
  EXPECT_EQ(result.Rows[0][2].ToInt64(), 41);

  // Built without OwnConnectionString, which would add the very option that has to be absent here.
  // The timeout of 9 lies below that helper's range of 10 to 59, so the text still differs from
  // the ones it makes.
  MySqlConnection refused(ConnectionStringFor(databases_->User, "Connection Timeout=9"));
  try {
    Await(refused.Query(batch, parameters));
    FAIL() << "a session variable was sent without Allow User Variables";
  } catch (const MySqlException& e) {
    // The message has to name the missing option, so that whoever meets the error knows what to
    // put in the connection string.
    EXPECT_NE(std::string(e.what()).find("Allow User Variables=true"), std::string::npos) << e.what();
  }
}

TEST_F(MySqlConnectionTest, ProcedureCallsAreDrainedAndTheFirstResultSetAnswers) {
  auto& admin = databases_->Admin();
  // `o` is set after both SELECTs, so a caller sees 9 only if the procedure ran to its end.
  admin.Exec("CREATE PROCEDURE `" + databases_->User + "`.two_sets(OUT o INT) BEGIN SELECT 7 AS seven; SELECT 8; SET o = 9; END");
  admin.Exec("CREATE PROCEDURE `" + databases_->User + "`.no_set(IN i INT, OUT o INT) BEGIN SET o = i * 2; END");
  MySqlConnection connection(OwnConnectionString());

  MySqlParameters parameters;
  parameters.AddInt64("i", 21);
  // no_set returns no rows of its own, so the answer falls to the SELECT that follows the call: 21
  // * 2 = 42.
  EXPECT_EQ(Await(connection.QuerySingleInt64("CALL no_set(@i, @_o);SELECT @_o;", parameters)), 42);

  // A procedure that returns rows answers with its own first set; everything after is read
  // off the wire, so the next statement on the same physical connection works.
  const MySqlResultSet result = Await(connection.Query("CALL two_sets(@_o);SELECT @_o AS o", MySqlParameters{}));
  ASSERT_EQ(result.Columns.size(), 1u);
  EXPECT_EQ(result.Columns[0].Name, "seven");
  EXPECT_EQ(result.Rows[0][0].ToInt64(), 7);
  // Session variables belong to one server session, so reading 9 here shows that the same physical
  // connection was reused and that its variables were not reset in between.
  EXPECT_EQ(Await(connection.QuerySingleInt64("SELECT @_o", MySqlParameters{})), 9);
}

TEST_F(MySqlConnectionTest, ServerErrorsCarryTheirNumberAndLeaveTheConnectionUsable) {
  // With a limit of one, a failed statement that kept its place in the pool would leave the later
  // statements waiting until they timed out.
  MySqlConnection connection(OwnConnectionString("Maximum Pool Size=1"));
  try {
    Await(connection.Query("SELECT * FROM no_such_table", MySqlParameters{}));
    FAIL() << "no error";
  } catch (const MySqlException& e) {
    // 1146 with SQLSTATE 42S02 is the server's "table doesn't exist" answer.
    EXPECT_EQ(e.ErrorNumber(), 1146u);
    EXPECT_EQ(e.SqlState(), "42S02");
  }
  MySqlParameters parameters;
  parameters.AddText("name", "dup").AddText("hash", "");
  const std::string insert = "INSERT INTO user_tb (Username, PasswordHash) VALUES (@name, @hash)";
  Await(connection.Query(insert, parameters));
  try {
    Await(connection.Query(insert, parameters));
    FAIL() << "no duplicate-key error";
  } catch (const MySqlException& e) {
    EXPECT_EQ(e.ErrorNumber(), MySqlException::kDuplicateKey);
  }
  EXPECT_EQ(Await(connection.QueryScalarUInt64("SELECT 5", MySqlParameters{})), 5u);
  EXPECT_EQ(MySqlPool::ForConnectionString(connection.ConnectionString())->OpenCount(), 1u);
}

TEST_F(MySqlConnectionTest, TooLongTextIsRefusedNotCut) {
  MySqlConnection connection(OwnConnectionString());
  MySqlParameters parameters;
  // One character more than the column holds, the smallest value that must be refused.
  parameters.AddText("name", std::string(256, 'n')).AddText("hash", "");
  try {
    Await(connection.Query("INSERT INTO user_tb (Username, PasswordHash) VALUES (@name, @hash)", parameters));
    FAIL() << "a 256-character name was accepted into a 255-character column";
  } catch (const MySqlException& e) {
    EXPECT_EQ(e.ErrorNumber(), 1406u) << e.what();  // data too long
  }
  // The tables were emptied before the test, so a count of 0 rules out a shortened row stored
  // alongside the error.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT COUNT(*) FROM `" + databases_->User + "`.user_tb"), "0");
}

TEST_F(MySqlConnectionTest, BadOrEmptyConnectionStringsFailTheFirstStatement) {
  // An empty text, an unknown key and a port that is not a number. The constructor stands outside
  // EXPECT_THROW, so an exception from it would fail the test.
  for (const std::string& text : {std::string(), std::string("Server=127.0.0.1;Colour=blue"),
                                 std::string("Server=127.0.0.1;Port=notaport")}) {
    MySqlConnection connection(text);  // making it never fails
    EXPECT_THROW(Await(connection.Query("SELECT 1", MySqlParameters{})), MySqlException) << text;
  }
}

TEST_F(MySqlConnectionTest, StatementsOnOneObjectRunOneAtATimeInArrivalOrder) {
  MySqlConnection connection(OwnConnectionString());
  boost::asio::io_context io;
  std::vector<int> finished;
  constexpr int kCount = 16;
  // Arguments, not captures: a coroutine lambda's captures die with the lambda object.
  auto one = [](MySqlConnection& own, std::vector<int>& done, int i) -> boost::asio::awaitable<void> {
    MySqlParameters parameters;
    parameters.AddInt64("i", i);
    // Later arrivals sleep less: only a FIFO, one-at-a-time object finishes them in order.
    parameters.AddText("pause", "0.0" + std::to_string((kCount - i) % 10));
    // The pause is (16 - i) % 10 hundredths of a second: 0.06 for i = 0 falling to 0.00 for i = 6,
    // then 0.09 for i = 7 falling to 0.01 for i = 15. Run side by side, statement 6 would overtake
    // statement 0.
    co_await own.Query("SELECT SLEEP(@pause), @i", std::move(parameters));
    done.push_back(i);
  };
  // Nothing runs until io.run() below, and then on this thread alone, so `finished` needs no lock.
  // `detached` discards exceptions; a failed statement shows up as a number missing from
  // `finished`.
  for (int i = 0; i < kCount; ++i) boost::asio::co_spawn(io, one(connection, finished, i), boost::asio::detached);
  io.run();
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(finished, expected);
  EXPECT_EQ(MySqlPool::ForConnectionString(connection.ConnectionString())->OpenCount(), 1u);
}

TEST_F(MySqlConnectionTest, DifferentObjectsRunInParallel) {
  auto& admin = databases_->Admin();
  // Named locks are shared by the whole server, so the name includes this suite's random database
  // name to keep parallel test runs apart.
  const std::string lock = "'" + databases_->User + "_lock'";
  ASSERT_EQ(admin.Scalar("SELECT GET_LOCK(" + lock + ", 5)"), "1");
  MySqlConnection first(OwnConnectionString());
  MySqlConnection second(OwnConnectionString());

  boost::asio::io_context io;
  // Without the work guard, run() could return on the runner thread before the first coroutine is
  // spawned.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // `first` waits for a lock that the admin holds; `second` must not wait for `first`.
  auto blocked = boost::asio::co_spawn(io, first.QueryScalarUInt64("SELECT GET_LOCK(" + lock + ", 20)", {}),
                                       boost::asio::use_future);
  auto free = boost::asio::co_spawn(io, second.QueryScalarUInt64("SELECT 1", {}), boost::asio::use_future);
  // Both facts are recorded before the lock is released, since afterwards `blocked` may finish at
  // any moment. The 15 second limit is below the 20 seconds that `first` waits for its lock, so a
  // slow `second` is not mistaken for success. The checks use EXPECT so that the function goes on
  // to join the runner.
  const bool freeDone = free.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  const bool blockedStillWaiting = blocked.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  admin.Exec("DO RELEASE_LOCK(" + lock + ")");
  EXPECT_TRUE(freeDone);
  EXPECT_TRUE(blockedStillWaiting);
  // GET_LOCK answers 1 when the lock was obtained and 0 when it timed out, so 1 means that the
  // release let `first` through.
  EXPECT_EQ(blocked.get(), 1u);
  // The guard has to go before the join; while it exists, run() does not return.
  guard.reset();
  runner.join();
}

TEST_F(MySqlConnectionTest, AwaitersResumeOnTheirOwnExecutor) {
  MySqlConnection connection(OwnConnectionString());
  boost::asio::io_context io;
  std::thread::id before, after;
  auto check = [](MySqlConnection& own, std::thread::id& threadBefore,
                  std::thread::id& threadAfter) -> boost::asio::awaitable<void> {
    threadBefore = std::this_thread::get_id();
    co_await own.QueryScalarUInt64("SELECT 1", {});
    threadAfter = std::this_thread::get_id();
  };
  boost::asio::co_spawn(io, check(connection, before, after), boost::asio::detached);
  // This thread is the one that runs `io`, so equal ids show that the coroutine went on inside its
  // own context after the wait and not on a thread of the client layer.
  io.run();
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
}

TEST_F(MySqlConnectionTest, UnreachableServerFailsWithinTheConnectionTimeout) {
  // Nobody listens: refused at once.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. It is read before the close, after which nothing
  // listens there.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto closedPort = probe.local_endpoint().port();
  probe.close();
  MySqlConnection refused("Server=127.0.0.1;Port=" + std::to_string(closedPort) + ";User ID=x;Connection Timeout=2");
  try {
    Await(refused.Query("SELECT 1", {}));
    FAIL() << "no error";
  } catch (const MySqlException& e) {
    EXPECT_EQ(e.ErrorNumber(), 2002u) << e.what();
  }

  // A peer that accepts the TCP connection and never says a word: the handshake must not
  // wait forever.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  // The system completes the TCP connection from the listen queue although accept() is not called,
  // so the client connects and then waits for a greeting that does not come.
  MySqlConnection hung("Server=127.0.0.1;Port=" + std::to_string(silent.local_endpoint().port()) +
                       ";User ID=x;Connection Timeout=2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Await(hung.Query("SELECT 1", {})), MySqlException);
  // The timeout is 2 seconds; the wide bound leaves room for a slow machine while still catching
  // an endless wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

TEST_F(MySqlConnectionTest, ServerThatGoesAwayAndReturnsIsUsedAgain) {
  Testing::TcpProxy proxy(Testing::Env("VANTOR_TEST_MYSQL_HOST"),
                          static_cast<std::uint16_t>(std::stoi(Testing::Env("VANTOR_TEST_MYSQL_PORT"))));
  // Spelled out by hand because host and port must be the proxy's, while the admin connection goes
  // straight to the server and keeps working when the proxy is stopped.
  const std::string text = "Server=127.0.0.1;Port=" + std::to_string(proxy.Port()) + ";User ID=" +
                           Testing::Env("VANTOR_TEST_MYSQL_USER") + ";Password='" +
                           Testing::Env("VANTOR_TEST_MYSQL_PASSWORD") + "';Database=" + databases_->User +
                           ";Connection Timeout=3";
  MySqlConnection connection(text);
  EXPECT_EQ(Await(connection.QueryScalarUInt64("SELECT 1", {})), 1u);  // leaves one idle pooled connection

  proxy.Stop();
  // The pooled connection ran through the proxy, and no new one can be opened while it is stopped,
  // so the statement has to fail.
  EXPECT_THROW(Await(connection.QueryScalarUInt64("SELECT 2", {})), MySqlException);

  proxy.Start();
  EXPECT_EQ(Await(connection.QueryScalarUInt64("SELECT 3", {})), 3u);

  // Killed by the server while idle in the pool: dropped and replaced, not handed out.
  const std::string id = std::to_string(Await(connection.QueryScalarUInt64("SELECT CONNECTION_ID()", {})));
  databases_->Admin().Exec("KILL " + id);
  // Bounded at 50 rounds of 20 ms, about a second of sleeping. It ends early when another
  // connection id answers or when the pool has no idle connection left; the check after the loop
  // decides the result.
  for (int i = 0; i < 50 && MySqlPool::ForConnectionString(text)->IdleCount() > 0; ++i) {
    // The server's farewell reaches this side only once the proxy has relayed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Await(connection.QueryScalarUInt64("SELECT CONNECTION_ID()", {})) != std::stoull(id)) break;
  }
  EXPECT_NE(std::to_string(Await(connection.QueryScalarUInt64("SELECT CONNECTION_ID()", {}))), id);
}

TEST_F(MySqlConnectionTest, ConnectionLostInTheMiddleOfAStatementIsDropped) {
  MySqlConnection victim(OwnConnectionString());
  MySqlConnection other(OwnConnectionString("Pooling=false"));
  // The id is read in advance because the connection cannot answer a question about itself while
  // it is busy sleeping.
  const std::uint64_t id = Await(victim.QueryScalarUInt64("SELECT CONNECTION_ID()", {}));
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto sleeping = boost::asio::co_spawn(io, victim.QueryScalarUInt64("SELECT SLEEP(20)", {}), boost::asio::use_future);
  // Wait until the sleep runs on the server, then end that connection under it.
  for (int i = 0; i < 200; ++i) {
    // Matching both the id and the statement text makes sure that the KILL lands during the sleep
    // and not on an idle connection. The wait is at most about 200 * 25 ms = 5 seconds, well
    // inside the 20 second sleep.
    auto state = databases_->Admin().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                            std::to_string(id) + " AND INFO LIKE 'SELECT SLEEP%'");
    if (state == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  databases_->Admin().Exec("KILL " + std::to_string(id));
  try {
    sleeping.get();
    FAIL() << "no error for a killed connection";
  } catch (const MySqlException& e) {
    // Which number arrives depends on how the loss is noticed: 2013 is a connection lost during a
    // query, 2006 a server that has gone away, and 1927 MariaDB's own notice that the connection
    // was killed.
    EXPECT_TRUE(e.ErrorNumber() == 2013 || e.ErrorNumber() == 1927 || e.ErrorNumber() == 2006) << e.ErrorNumber();
  }
  guard.reset();
  runner.join();
  EXPECT_NE(Await(victim.QueryScalarUInt64("SELECT CONNECTION_ID()", {})), id);
  EXPECT_EQ(Await(other.QueryScalarUInt64("SELECT 1", {})), 1u);
  EXPECT_EQ(MySqlPool::ForConnectionString(other.ConnectionString())->OpenCount(), 0u);  // no pooling: closed
}

TEST_F(MySqlConnectionTest, FullPoolWaitsForAReturnedConnection) {
  const std::string text = OwnConnectionString("Max Pool Size=1");
  // Two objects, because statements on a single object already queue behind each other; here the
  // pool's limit is what makes one of them wait.
  MySqlConnection a(text), b(text);
  boost::asio::io_context io;
  // SLEEP returns 0 when it is not interrupted, so the expected value is 1. Both statements share
  // one thread, so waiting for a place must suspend the coroutine: blocking the thread would keep
  // the first statement from finishing and returning its connection.
  auto first = boost::asio::co_spawn(io, a.QueryScalarUInt64("SELECT SLEEP(0.3) + 1", {}), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, b.QueryScalarUInt64("SELECT 2", {}), boost::asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(second.get(), 2u);
  EXPECT_EQ(MySqlPool::ForConnectionString(text)->OpenCount(), 1u);
}

// Each worker thread comes to have connections of its own (a connection kept registered with
// one thread's reactor is not moved while the pool may still grow); at the limit a
// connection moves to the thread that needs it, and works there.
TEST_F(MySqlConnectionTest, PooledConnectionsStayWithTheirThreadUntilThePoolIsFull) {
  WorkerPool workers(2);
  // get() blocks until the statement is done, so the calls follow one another and the connection
  // is no longer running a statement when the next call asks for one.
  const auto connectionIdOn = [&](MySqlConnection& connection, std::size_t thread) {
    return boost::asio::co_spawn(workers.Context(thread), connection.QueryScalarUInt64("SELECT CONNECTION_ID()", {}),
                                 boost::asio::use_future)
        .get();
  };

  const std::string roomy = OwnConnectionString("Max Pool Size=2");
  MySqlConnection a(roomy);
  const std::uint64_t first = connectionIdOn(a, 0);
  const std::uint64_t second = connectionIdOn(a, 1);
  // The first connection had finished its statement when thread 1 asked, yet a second was opened,
  // because the limit of 2 still left room. The rounds below then find each thread keeping its
  // own.
  EXPECT_NE(first, second);
  EXPECT_EQ(MySqlPool::ForConnectionString(roomy)->OpenCount(), 2u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(connectionIdOn(a, 0), first);
    EXPECT_EQ(connectionIdOn(a, 1), second);
  }

  const std::string tight = OwnConnectionString("Max Pool Size=1");
  MySqlConnection b(tight);
  // At a limit of 1 no second connection can be opened, so the same id has to answer on thread 0,
  // on thread 1 and on thread 0 again.
  const std::uint64_t only = connectionIdOn(b, 0);
  EXPECT_EQ(connectionIdOn(b, 1), only);
  EXPECT_EQ(connectionIdOn(b, 0), only);
  EXPECT_EQ(MySqlPool::ForConnectionString(tight)->OpenCount(), 1u);
}

}  // namespace
}  // namespace VantorServer
