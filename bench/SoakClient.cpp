// The load of scripts/soak.sh: many clients of every kind against one running server, each
// request bounded in time, every answer checked against the account that asked. Not a Google
// Benchmark program; see README.md ("Soak and fault run") for what drives it.
//
//   bench_SoakClient prepare --api-port P --prefix X --accounts N --out FILE
//     registers N accounts for the game clients over HTTP and writes "name id" lines.
//   bench_SoakClient run --api-port P --game-port P --status-port P --prefix X --accounts FILE
//                        --events FILE --registrations FILE --report FILE [--max-seconds N]
//     runs the load until SIGUSR1, SIGINT or SIGTERM (or --max-seconds), then writes the
//     successful registrations ("name id" lines) and the report ("key value" lines).
//
// Everything runs on one thread: the counters need no locks, and the load is paced, so one
// thread keeps up with it.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "AccountForms.h"
#include "protocol/Packet.h"
#include "protocol/PacketType.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer::Soak {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace TavoMobile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request that has neither its answer nor a close after this long is counted as unanswered.
constexpr auto kAnswerLimit = 30s;
// Each client waits a random time in this range between two rounds of its work, so that the
// load is steady and fits a machine that others share.
constexpr int kPauseMinMs = 500;
constexpr int kPauseMaxMs = 1500;
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Detail lines of each kind of failure on standard error; the counts are always complete.
constexpr int kMaxDetailLines = 50;

constexpr int kHttpClients = 32;
constexpr int kGameClients = 500;
constexpr int kVanishingClients = 200;
constexpr int kStatusPollers = 50;

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- the run's shared state ------------------------------------------------------------------

enum class Success { Road, Registration, Status };

struct Outcome {
  std::int64_t StartedMs;
  std::int64_t EndedMs;
};

struct Account {
  std::string Name;
  std::uint64_t Id = 0;
};

struct Run {
  bool Running = true;
  std::map<std::string, std::uint64_t> Counts;
  std::map<std::string, int> DetailLines;
  std::map<Success, std::vector<Outcome>> Successes;
  std::vector<Account> Registered;
  std::mt19937 Random{std::random_device{}()};

  void Count(const std::string& key, std::uint64_t n = 1) { Counts[key] += n; }

  // Counts `key` and writes the detail line with the time (UTC), up to kMaxDetailLines per key.
  void Fail(const std::string& key, const std::string& detail) {
    Count(key);
    if (DetailLines[key]++ >= kMaxDetailLines) return;
    const std::int64_t ms = WallMs();
    const std::time_t seconds = ms / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    std::cerr << "soak-client: " << time << " " << key << ": " << detail << "\n";
  }
};

Run* run = nullptr;

// --- a connection whose every wait is bounded ------------------------------------------------

// How an awaited step ended.
enum class Ending { Done, Closed, TimedOut };

// A TCP connection to 127.0.0.1 with a watchdog: once an awaited step has waited kAnswerLimit,
// the watchdog closes the socket and the step ends as TimedOut.
class Connection {
 public:
  explicit Connection(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {
    state_->Timer.expires_at(Clock::time_point::max());
    asio::co_spawn(executor, Watch(state_), asio::detached);
  }
  ~Connection() {
    state_->Finished = true;
    state_->Timer.cancel();
    error_code ignored;
    state_->Socket.close(ignored);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  awaitable<Ending> Connect(std::uint16_t port) {
    Arm();
    error_code error;
    co_await state_->Socket.async_connect({asio::ip::address_v4::loopback(), port},
                                          asio::redirect_error(use_awaitable, error));
    co_return Settle(error);
  }

  awaitable<Ending> Write(std::string bytes) {
    Arm();
    error_code error;
    co_await asio::async_write(state_->Socket, asio::buffer(bytes), asio::redirect_error(use_awaitable, error));
    co_return Settle(error);
  }

  // Appends what arrives next (at least one byte) to `into`.
  awaitable<Ending> ReadSome(std::string& into) {
    Arm();
    char chunk[4096];
    error_code error;
    const std::size_t got =
        co_await state_->Socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, error));
    into.append(chunk, got);
    co_return Settle(error);
  }

  // Reads until `into` holds at least `size` bytes.
  awaitable<Ending> ReadUpTo(std::string& into, std::size_t size) {
    while (into.size() < size) {
      const Ending ending = co_await ReadSome(into);
      if (ending != Ending::Done) co_return ending;
    }
    co_return Ending::Done;
  }

  // Reads until the peer closes, keeping up to `limit` bytes: the close itself is what is
  // awaited, so whatever arrives meanwhile (a heartbeat) does not extend the deadline.
  awaitable<Ending> ReadToClose(std::string& into, std::size_t limit) {
    Arm();
    char chunk[4096];
    error_code error;
    while (!error) {
      const std::size_t got =
          co_await state_->Socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, error));
      into.append(chunk, std::min(got, limit - std::min(limit, into.size())));
    }
    if (Settle(error) == Ending::TimedOut) co_return Ending::TimedOut;
    co_return error == asio::error::eof ? Ending::Done : Ending::Closed;
  }

  // Ends the connection at once with a reset instead of a close.
  void Reset() {
    error_code ignored;
    state_->Socket.set_option(asio::socket_base::linger(true, 0), ignored);
    state_->Socket.close(ignored);
  }

  void ShutdownSend() {
    error_code ignored;
    state_->Socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t LocalPort() const {
    error_code ignored;
    return state_->Socket.local_endpoint(ignored).port();
  }

  void Close() {
    error_code ignored;
    state_->Socket.close(ignored);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : Socket(executor), Timer(executor) {}
    tcp::socket Socket;
    asio::steady_timer Timer;
    bool TimedOut = false;
    bool Finished = false;
  };

  // The deadline of the step that begins now.
  void Arm() { state_->Timer.expires_after(kAnswerLimit); }

  Ending Settle(const error_code& error) {
    state_->Timer.expires_at(Clock::time_point::max());
    if (state_->TimedOut) return Ending::TimedOut;
    return error ? Ending::Closed : Ending::Done;
  }

  // Each new deadline cancels the wait in progress, which then waits again for the new one.
  static awaitable<void> Watch(std::shared_ptr<State> state) {
    while (!state->Finished) {
      error_code ignored;
      co_await state->Timer.async_wait(asio::redirect_error(use_awaitable, ignored));
      if (!state->Finished && state->Timer.expiry() <= Clock::now()) {
        state->TimedOut = true;
        state->Timer.expires_at(Clock::time_point::max());
        state->Socket.close(ignored);
      }
    }
  }

  std::shared_ptr<State> state_;
};

awaitable<void> Pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(
      std::uniform_int_distribution<int>(kPauseMinMs, kPauseMaxMs)(run->Random)));
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
}

// Counts a step that did not end as awaited; true when it did.
bool Answered(Ending ending, const std::string& what, const char* step) {
  if (ending == Ending::Done) return true;
  if (ending == Ending::TimedOut) {
    run->Fail("unanswered", what + " " + step + ": neither an answer nor a close within 30 s");
  } else {
    run->Count("closed\t" + what);
  }
  return false;
}

// --- HTTP ------------------------------------------------------------------------------------

using Bench::FormEncode;
using Bench::JsonMember;

struct HttpAnswer {
  int Status = 0;
  std::string Body;
};

std::uint16_t apiPort = 0;
std::uint16_t gamePort = 0;
std::uint16_t statusPort = 0;

// POST of a form on a connection of its own; the answer, or none (counted under `what`) when
// the server closed or did not answer. Locals hold what a co_await's expression would otherwise
// keep in temporaries across the suspension.
awaitable<std::optional<HttpAnswer>> Post(std::string path, std::string form, std::string what) {
  Connection http(co_await asio::this_coro::executor);
  Ending ending = co_await http.Connect(apiPort);
  if (!Answered(ending, what, "connect")) co_return std::nullopt;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(apiPort) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
  ending = co_await http.Write(std::move(request));
  if (!Answered(ending, what, "request")) co_return std::nullopt;
  std::string answer;
  std::size_t headEnd = std::string::npos;
  while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxAnswerBytes) {
      run->Fail("bad-answer", what + ": a header without end");
      co_return std::nullopt;
    }
    ending = co_await http.ReadSome(answer);
    if (!Answered(ending, what, "answer")) co_return std::nullopt;
  }
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) {
    run->Fail("bad-answer", what + ": " + answer.substr(0, answer.find("\r\n")));
    co_return std::nullopt;
  }
  HttpAnswer result;
  result.Status = std::atoi(answer.c_str() + 9);
  std::string head = answer.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t lengthAt = head.find("\r\ncontent-length:");
  const std::size_t length = lengthAt == std::string::npos ? 0 : std::strtoul(head.c_str() + lengthAt + 17, nullptr, 10);
  if (length > kMaxAnswerBytes) {
    run->Fail("bad-answer", what + ": a body of " + std::to_string(length) + " bytes");
    co_return std::nullopt;
  }
  ending = co_await http.ReadUpTo(answer, headEnd + 4 + length);
  if (!Answered(ending, what, "answer body")) co_return std::nullopt;
  result.Body = answer.substr(headEnd + 4, length);
  co_return result;
}

// --- the game-client protocol ----------------------------------------------------------------

template <class T>
std::string Frame(PacketType command, const T& message) {
  const Packet packet = Packet::Create(command, message, 0);
  return {reinterpret_cast<const char*>(packet.Data().data()), packet.Data().size()};
}

// The next frame that is not the server's heartbeat, or none (counted under `what`).
awaitable<std::optional<Packet>> Receive(Connection& game, std::string& buffer, std::string what) {
  while (true) {
    Ending ending = co_await game.ReadUpTo(buffer, Packet::kHeaderSize);
    if (!Answered(ending, what, "answer")) co_return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, buffer.data(), 4);
    if (size < Packet::kHeaderSize || size > Packet::kMaxFrameSize) {
      run->Fail("bad-answer", what + ": a frame of " + std::to_string(size) + " bytes");
      co_return std::nullopt;
    }
    ending = co_await game.ReadUpTo(buffer, size);
    if (!Answered(ending, what, "answer")) co_return std::nullopt;
    Packet packet(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size));
    buffer.erase(0, size);
    if (packet.Command() != PacketType::VANTOR_CLIENT_HEARTBEAT) co_return packet;
  }
}

// Sends the request and awaits its answer: the decoded `T` when it is the `expected` command,
// else none (counted under `what`).
template <class T>
awaitable<std::optional<T>> Ask(Connection& game, std::string& buffer, std::string request, PacketType expected,
                                std::string what) {
  const Ending ending = co_await game.Write(std::move(request));
  if (!Answered(ending, what, "request")) co_return std::nullopt;
  const std::optional<Packet> packet = co_await Receive(game, buffer, what);
  if (!packet) co_return std::nullopt;
  if (packet->Command() != expected) {
    if (packet->Command() == PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR) {
      run->Count("refused\t" + what);
    } else {
      run->Fail("bad-answer", what + ": " + ToString(packet->Command()) + " instead of " + ToString(expected));
    }
    co_return std::nullopt;
  }
  try {
    co_return packet->DeserializePayload<T>();
  } catch (const std::exception& error) {
    run->Fail("bad-answer", what + ": " + error.what());
    co_return std::nullopt;
  }
}

void OtherAccount(const std::string& what, const Account& account, const std::string& got) {
  run->Fail("other-account", what + " of \"" + account.Name + "\" (" + std::to_string(account.Id) + ") answered " + got);
}

std::string Password(const std::string& name) { return "soak-" + name; }

// A fresh login key for the account over HTTP, or none.
awaitable<std::optional<std::string>> Login(Account account, std::string what) {
  std::string form = "account=" + FormEncode(account.Name) + "&password=" + FormEncode(Password(account.Name));
  const std::optional<HttpAnswer> answer = co_await Post("/login", std::move(form), what);
  if (!answer) co_return std::nullopt;
  if (answer->Status != 200 || JsonMember(answer->Body, "status") != "1") {
    run->Count("failed\t" + what + " " + std::to_string(answer->Status));
    co_return std::nullopt;
  }
  const std::string id = JsonMember(answer->Body, "user_id");
  if (id != std::to_string(account.Id)) {
    OtherAccount(what, account, "user id " + id);
    co_return std::nullopt;
  }
  std::string key = JsonMember(answer->Body, "token");
  if (key.size() != 38) {
    run->Fail("bad-answer", what + ": key \"" + key + "\"");
    co_return std::nullopt;
  }
  co_return key;
}

// Login over HTTP, then on the game port service authentication with the new key, worlds and
// characters, characters, and world selection; true when every answer came and was right.
// Between two steps the road gives up quietly once the run is stopping.
awaitable<bool> Road(Account account) {
  const std::optional<std::string> key = co_await Login(account, "road login");
  if (!key || !run->Running) co_return false;

  Connection game(co_await asio::this_coro::executor);
  const Ending connected = co_await game.Connect(gamePort);
  if (!Answered(connected, "road", "connect")) co_return false;
  std::string buffer;

  CLIENT_VANTOR_SERVICE_AUTH auth;
  auth.set_player_key(account.Name);
  auth.set_token_id(*key);
  auth.set_device("soak");
  std::string request = Frame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth);
  const auto authorised = co_await Ask<VANTOR_CLIENT_SERVICE_AUTH_V3>(
      game, buffer, std::move(request), PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3, "service auth");
  if (!authorised) co_return false;
  if (authorised->user_uid() != account.Id || authorised->player_key() != account.Name) {
    OtherAccount("service auth", account,
                 std::to_string(authorised->user_uid()) + " \"" + authorised->player_key() + "\"");
    co_return false;
  }
  if (authorised->world_list().empty()) {
    run->Fail("bad-answer", "service auth: no worlds");
    co_return false;
  }
  if (!run->Running) co_return false;

  CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO both;
  both.set_account_uid(account.Id);
  request = Frame(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, both);
  const auto worlds = co_await Ask<VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>(
      game, buffer, std::move(request), PacketType::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO, "worlds and characters");
  if (!worlds) co_return false;
  if (worlds->account_uid() != account.Id) {
    OtherAccount("worlds and characters", account, std::to_string(worlds->account_uid()));
    co_return false;
  }
  if (!run->Running) co_return false;

  CLIENT_VANTOR_WORLD_CHARACTER_INFO characters;
  characters.set_account_uid(account.Id);
  request = Frame(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, characters);
  const auto listed = co_await Ask<VANTOR_CLIENT_WORLD_CHARACTER_INFO>(
      game, buffer, std::move(request), PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO, "characters");
  if (!listed || !run->Running) co_return false;

  CLIENT_VANTOR_SELECT_WORLD select;
  const auto world = static_cast<std::uint32_t>(authorised->world_list(0).index());
  select.set_world_id(world);
  request = Frame(PacketType::CLIENT_VANTOR_SELECT_WORLD, select);
  const auto selected = co_await Ask<VANTOR_CLIENT_SELECT_WORLD>(
      game, buffer, std::move(request), PacketType::VANTOR_CLIENT_SELECT_WORLD, "world selection");
  if (!selected) co_return false;
  if (selected->auth_key() != *key) {
    OtherAccount("world selection", account, "key " + selected->auth_key());
    co_return false;
  }
  if (selected->result() != 0 || selected->world_id() != world) {
    run->Fail("bad-answer", "world selection of \"" + account.Name + "\": result " + std::to_string(selected->result()) +
                                ", world " + std::to_string(selected->world_id()));
    co_return false;
  }
  co_return true;
}

// --- the four kinds of client ----------------------------------------------------------------

awaitable<void> GameClient(Account account) {
  while (run->Running) {
    const std::int64_t started = WallMs();
    if (co_await Road(account)) {
      run->Successes[Success::Road].push_back({started, WallMs()});
      run->Count("roads");
    }
    co_await Pause();
  }
}

// Registers "<prefix>_r<client>_<n>" accounts one after the other and logs each one in.
awaitable<void> HttpClient(std::string prefix, int client) {
  for (int n = 0; run->Running; ++n) {
    Account account{prefix + "_r" + std::to_string(client) + "_" + std::to_string(n), 0};
    std::string form = "username=" + FormEncode(account.Name) + "&password=" + FormEncode(Password(account.Name)) +
                       "&email=" + FormEncode(account.Name + "@example.com");
    const std::int64_t started = WallMs();
    const std::optional<HttpAnswer> answer = co_await Post("/register", std::move(form), "registration");
    if (answer && answer->Status == 200 && JsonMember(answer->Body, "status") == "1") {
      account.Id = std::strtoull(JsonMember(answer->Body, "user_id").c_str(), nullptr, 10);
      run->Registered.push_back(account);
      run->Successes[Success::Registration].push_back({started, WallMs()});
      run->Count("registrations");
      if (run->Running && co_await Login(account, "registration login")) run->Count("registration-logins");
    } else if (answer) {
      run->Count("failed\tregistration " + std::to_string(answer->Status));
    }
    co_await Pause();
  }
}

// Connects to the game port, sends part of a frame and goes: with a close, with a reset, or
// with a close of its sending side only, after which the server must close the connection.
awaitable<void> VanishingClient(int client) {
  CLIENT_VANTOR_SERVICE_AUTH auth;
  auth.set_player_key("vanishing-" + std::to_string(client));
  auth.set_token_id("{00000000-0000-0000-0000-000000000000}");
  const std::string frame = Frame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth);
  for (int n = 0; run->Running; ++n) {
    Connection game(co_await asio::this_coro::executor);
    Ending ending = co_await game.Connect(gamePort);
    if (Answered(ending, "vanishing", "connect")) {
      const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, frame.size() - 1)(run->Random);
      ending = co_await game.Write(frame.substr(0, cut));
      if (Answered(ending, "vanishing", "request")) {
        if (n % 2 == 1) co_await Pause();  // half of them linger mid-frame first
        switch ((client + n) % 3) {
          case 0:
            game.Close();
            break;
          case 1:
            game.Reset();
            break;
          default: {
            game.ShutdownSend();
            const std::uint16_t port = game.LocalPort();
            std::string ignored;
            ending = co_await game.ReadToClose(ignored, 0);
            if (ending == Ending::TimedOut) {
              run->Fail("unanswered", "half-closed after " + std::to_string(cut) + " bytes, from port " +
                                          std::to_string(port) + ": no close within 30 s");
            }
          }
        }
        run->Count("vanished");
      }
    }
    co_await Pause();
  }
}

awaitable<void> StatusPoller() {
  while (run->Running) {
    const std::int64_t started = WallMs();
    Connection status(co_await asio::this_coro::executor);
    Ending ending = co_await status.Connect(statusPort);
    if (Answered(ending, "status", "connect")) {
      std::string answer;
      ending = co_await status.ReadToClose(answer, 256);
      if (ending == Ending::TimedOut) {
        run->Fail("unanswered", "status: no close within 30 s");
      } else if (answer.empty()) {
        run->Count("closed\tstatus");
      } else if (answer.size() > 8 && answer.starts_with("/TAVO/") && answer.ends_with("/;") &&
                 answer.find_first_not_of("-0123456789", 6) == answer.size() - 2) {
        run->Successes[Success::Status].push_back({started, WallMs()});
        run->Count("status-answers");
      } else {
        run->Fail("bad-answer", "status: \"" + answer.substr(0, 64) + "\"");
      }
    }
    co_await Pause();
  }
}

// --- commands --------------------------------------------------------------------------------

struct Options {
  std::string Command;
  std::string Prefix;
  std::string Accounts;
  std::string Out;
  std::string Events;
  std::string Registrations;
  std::string Report;
  int AccountCount = kGameClients;
  int MaxSeconds = 3600;
};

std::vector<Account> ReadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Account> accounts;
  Account account;
  while (in >> account.Name >> account.Id) accounts.push_back(account);
  return accounts;
}

awaitable<void> Prepare(std::string prefix, int count, std::vector<Account>& accounts, int first, int step) {
  for (int i = first; i < count; i += step) {
    Account account{prefix + "_g" + std::to_string(i), 0};
    // A refusal is final (the name exists); anything else is tried again, a few times.
    for (int attempt = 0; attempt < 5 && account.Id == 0; ++attempt) {
      std::string form = "username=" + FormEncode(account.Name) + "&password=" + FormEncode(Password(account.Name)) +
                         "&email=";
      const std::optional<HttpAnswer> answer = co_await Post("/register", std::move(form), "preparation");
      if (answer && answer->Status == 200) {
        account.Id = std::strtoull(JsonMember(answer->Body, "user_id").c_str(), nullptr, 10);
        if (account.Id == 0) break;
      }
    }
    accounts[static_cast<std::size_t>(i)] = account;
  }
}

int RunPrepare(const Options& options) {
  asio::io_context io;
  std::vector<Account> accounts(static_cast<std::size_t>(options.AccountCount));
  for (int i = 0; i < kHttpClients; ++i) {
    asio::co_spawn(io, Prepare(options.Prefix, options.AccountCount, accounts, i, kHttpClients), asio::detached);
  }
  io.run();
  std::ofstream out(options.Out);
  int missing = 0;
  for (const Account& account : accounts) {
    if (account.Id == 0) {
      ++missing;
    } else {
      out << account.Name << " " << account.Id << "\n";
    }
  }
  if (missing) std::cerr << "soak-client: " << missing << " accounts could not be registered\n";
  return missing || !out ? 1 : 0;
}

// Milliseconds from `endMs` to the end of the first success of a request sent at or after it;
// -1 when there is none.
std::int64_t Recovery(const std::vector<Outcome>& outcomes, std::int64_t endMs) {
  std::int64_t first = -1;
  for (const Outcome& outcome : outcomes) {
    if (outcome.StartedMs >= endMs && (first < 0 || outcome.EndedMs < first)) first = outcome.EndedMs;
  }
  return first < 0 ? -1 : first - endMs;
}

int RunLoad(const Options& options) {
  const std::vector<Account> accounts = ReadAccounts(options.Accounts);
  if (accounts.size() < static_cast<std::size_t>(kGameClients)) {
    std::cerr << "soak-client: " << options.Accounts << " holds " << accounts.size() << " accounts, not "
              << kGameClients << "\n";
    return 1;
  }
  asio::io_context io;
  // The run ends on a signal or after --max-seconds; then every client ends after its current
  // step (each bounded by kAnswerLimit) or pause, and io.run() returns. A second signal
  // abandons the steps still in flight.
  asio::signal_set signals(io, SIGUSR1, SIGINT, SIGTERM);
  asio::steady_timer limit(io, std::chrono::seconds(options.MaxSeconds));
  int clients = 0;
  const auto stop = [&] {
    run->Running = false;
    limit.cancel();
    std::cerr << "soak-client: stopping; every client ends after its current step\n";
  };
  std::function<void()> awaitSignal = [&] {
    signals.async_wait([&](const error_code& error, int) {
      if (error) return;
      if (run->Running) {
        stop();
        awaitSignal();
      } else {
        std::cerr << "soak-client: abandoning the steps still in flight\n";
        run->Count("abandoned");
        io.stop();
      }
    });
  };
  awaitSignal();
  limit.async_wait([&](const error_code& error) {
    if (!error) stop();
  });
  const auto spawn = [&](awaitable<void> client) {
    ++clients;
    asio::co_spawn(io, std::move(client), [&](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          run->Fail("client-failure", error.what());
        } catch (...) {
          run->Fail("client-failure", "an exception of unknown type");
        }
      }
      if (--clients == 0) signals.cancel();
    });
  };

  for (int i = 0; i < kHttpClients; ++i) spawn(HttpClient(options.Prefix, i));
  for (int i = 0; i < kGameClients; ++i) spawn(GameClient(accounts[static_cast<std::size_t>(i)]));
  for (int i = 0; i < kVanishingClients; ++i) spawn(VanishingClient(i));
  for (int i = 0; i < kStatusPollers; ++i) spawn(StatusPoller());
  std::cerr << "soak-client: " << kHttpClients << " HTTP clients, " << kGameClients << " game clients, "
            << kVanishingClients << " vanishing clients, " << kStatusPollers << " status pollers\n";
  io.run();

  std::ofstream registered(options.Registrations);
  for (const Account& account : run->Registered) registered << account.Name << " " << account.Id << "\n";
  std::ofstream report(options.Report);
  for (const auto& [key, count] : run->Counts) report << key << "\t" << count << "\n";
  // The faults, one a line: name, the wall-clock millisecond its end was seen, the service.
  std::ifstream events(options.Events);
  std::string line;
  while (std::getline(events, line)) {
    std::istringstream fields(line);
    std::string name, service;
    std::int64_t endMs = 0;
    if (!(fields >> name >> endMs >> service)) continue;
    if (service == "redis") {
      report << "recovery\t" << name << "\tstatus\t" << Recovery(run->Successes[Success::Status], endMs) << "\n";
    } else {
      report << "recovery\t" << name << "\troad\t" << Recovery(run->Successes[Success::Road], endMs) << "\n";
      report << "recovery\t" << name << "\tregistration\t"
             << Recovery(run->Successes[Success::Registration], endMs) << "\n";
    }
  }
  return registered && report ? 0 : 1;
}

std::optional<Options> Parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.Command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--api-port") apiPort = static_cast<std::uint16_t>(std::stoul(value));
    else if (name == "--game-port") gamePort = static_cast<std::uint16_t>(std::stoul(value));
    else if (name == "--status-port") statusPort = static_cast<std::uint16_t>(std::stoul(value));
    else if (name == "--prefix") options.Prefix = value;
    else if (name == "--accounts" && options.Command == "prepare") options.AccountCount = std::stoi(value);
    else if (name == "--accounts") options.Accounts = value;
    else if (name == "--out") options.Out = value;
    else if (name == "--events") options.Events = value;
    else if (name == "--registrations") options.Registrations = value;
    else if (name == "--report") options.Report = value;
    else if (name == "--max-seconds") options.MaxSeconds = std::stoi(value);
    else return std::nullopt;
  }
  if (argc % 2 != 0 || options.Prefix.empty() || apiPort == 0) return std::nullopt;
  if (options.Command == "prepare") {
    if (options.Out.empty() || options.AccountCount <= 0) return std::nullopt;
  } else if (options.Command == "run") {
    if (gamePort == 0 || statusPort == 0 || options.Accounts.empty() || options.Events.empty() ||
        options.Registrations.empty() || options.Report.empty() || options.MaxSeconds <= 0) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return options;
}

const char kUsage[] =
    "usage: bench_SoakClient prepare --api-port P --prefix X --accounts N --out FILE\n"
    "       bench_SoakClient run --api-port P --game-port P --status-port P --prefix X --accounts FILE\n"
    "                            --events FILE --registrations FILE --report FILE [--max-seconds N]\n"
    "Driven by scripts/soak.sh; see README.md.\n";

}  // namespace
}  // namespace VantorServer::Soak

int main(int argc, char** argv) {
  using namespace VantorServer::Soak;
  std::optional<Options> options;
  try {
    options = Parse(argc, argv);
  } catch (const std::exception&) {
  }
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  Run state;
  run = &state;
  try {
    return options->Command == "prepare" ? RunPrepare(*options) : RunLoad(*options);
  } catch (const std::exception& failure) {
    std::cerr << "bench_SoakClient: " << failure.what() << "\n";
    return 1;
  }
}
