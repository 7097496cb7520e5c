// A small game client for people trying the server by hand: logs in over HTTP (or takes a
// login key), authenticates on the game-client port, lists worlds and characters, selects a
// world and prints every answer in readable form. See bench/README.md.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "AccountForms.h"
#include "protocol/Packet.h"
#include "protocol/PacketType.h"
#include "protocol/packet_auth.pb.h"

namespace {

using namespace VantorServer;
using namespace TavoMobile;
using Clock = std::chrono::steady_clock;

// Runs one session as a strict sequence of blocking requests and answers on a single thread.
// Without a key, Run first obtains one through the HTTP login; it then opens a separate connection
// to the game port, where each Send is followed by one Receive. The account id in the
// authentication answer goes into both listing requests, and the first world in that answer is the
// default selection. Failures travel as exceptions up to main, and the exit code tells the
// outcome: 0 admitted, 1 refused or failed, 2 a bad command line.
constexpr auto kTimeout = std::chrono::seconds(10);

// Ports stay text because they go straight to getaddrinfo. An empty password or key means it was
// not given; world is optional so that an explicit 0 differs from no choice.
struct Options {
  std::string host = "127.0.0.1";
  std::string apiPort = "8080";
  std::string gamePort = "31000";
  std::string account;
  std::string password;
  std::string key;
  std::optional<std::uint32_t> world;
};

const char kUsage[] =
    "usage: bench_GameClient --account NAME (--password TEXT | --key LOGIN-KEY) [--world ID]\n"
    "                        [--host 127.0.0.1] [--api-port 8080] [--game-port 31000]\n"
    "Logs in over HTTP/1.1 (POST /login) unless a key is given, authenticates on the game port,\n"
    "lists worlds and characters and selects a world (by default the first one listed).\n";

// A connected TCP socket whose reads and writes give up after kTimeout.
class Connection {
 public:
  Connection(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
      throw std::runtime_error("cannot resolve " + host + ":" + port);
    }
    for (addrinfo* at = found; at && fd_ < 0; at = at->ai_next) {
      fd_ = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
      if (fd_ >= 0 && ::connect(fd_, at->ai_addr, at->ai_addrlen) != 0) {
        ::close(fd_);
        // Marks the attempt as failed, so the loop moves on to the next address and the check
        // after it does not take a closed descriptor for a connection.
        fd_ = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) throw std::runtime_error("cannot connect to " + host + ":" + port + ": " + std::strerror(errno));
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Runs only for a constructed object, and the constructor throws when no address connected, so
  // there is a descriptor to close here.
  ~Connection() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes: if 60 of 100 are taken, the next call starts at
      // offset 60 with 40 left. MSG_NOSIGNAL turns a closed peer into an error return instead of a
      // SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the server closed the connection");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Up to `n` bytes; an empty vector at the end of the stream.
  std::vector<std::uint8_t> ReadSome(std::size_t n) {
    // The time limit covers one wait, not a whole answer; it starts again with every call.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTimeout).count())) <= 0) {
      throw std::runtime_error("no answer within " + std::to_string(kTimeout.count()) + " s");
    }
    std::vector<std::uint8_t> bytes(n);
    const ssize_t got = ::recv(fd_, bytes.data(), n, 0);
    // A receive error gives the same empty vector as an orderly close, so callers treat both as
    // the end of the stream.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

  // Asks only for the bytes still missing, so nothing of the following frame is consumed. With n =
  // 0 it returns at once without touching the socket, which Receive relies on for a frame that is
  // only a header.
  std::vector<std::uint8_t> ReadExactly(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < n) {
      const auto more = ReadSome(n - bytes.size());
      if (more.empty()) throw std::runtime_error("the server closed the connection");
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
  }

 private:
  int fd_ = -1;
};

using Bench::FormEncode;
using Bench::JsonMember;

// POST /login over HTTP/1.1; returns the answer's body.
std::string Login(const Options& options) {
  // Both values are encoded so that their own separators cannot split the form: the password "a&b"
  // is sent as "a%26b".
  const std::string body = "account=" + FormEncode(options.account) + "&password=" + FormEncode(options.password);
  // Content-Length counts the encoded body, not the original text. "Connection: close" matters to
  // the read loop below, which finds the end of the answer by the server's close.
  const std::string request = "POST /login HTTP/1.1\r\nHost: " + options.host + ":" + options.apiPort +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  Connection http(options.host, options.apiPort);
  http.Send(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  std::string answer;
  // The server closes after the answer; a bound keeps a misbehaving peer from filling memory.
  while (answer.size() < (1u << 20)) {
    // The bound is tested before each read, so the answer can exceed 1 MiB by at most 4095 bytes.
    const auto more = http.ReadSome(4096);
    if (more.empty()) break;
    answer.append(more.begin(), more.end());
  }
  const std::size_t headEnd = answer.find("\r\n\r\n");
  const std::string statusLine = answer.substr(0, answer.find("\r\n"));
  // The leading space ties the match to the status code's place, as in "HTTP/1.1 200 OK". An
  // answer cut off before the blank line is refused as well.
  if (headEnd == std::string::npos || statusLine.find(" 200") == std::string::npos) {
    throw std::runtime_error("POST /login answered: " + statusLine);
  }
  // Skips the four bytes of the blank line; the rest is returned as received, with no transfer
  // encoding undone.
  return answer.substr(headEnd + 4);
}

// Builds one frame: the total size in bytes 0 to 3, the sender kind in byte 4, the command code in
// bytes 5 and 6, and the payload from kHeaderSize on. The size counts the header too, and header
// bytes not set here stay zero. Numbers are copied in the host's byte order.
void Send(Connection& game, PacketType command, const google::protobuf::Message& message) {
  std::vector<std::uint8_t> frame(Packet::kHeaderSize + message.ByteSizeLong(), 0);
  const auto size = static_cast<std::uint32_t>(frame.size());
  const auto code = static_cast<std::uint16_t>(command);
  std::memcpy(frame.data(), &size, 4);
  frame[4] = Packet::kClientSenderKind;
  std::memcpy(frame.data() + 5, &code, 2);
  message.SerializeToArray(frame.data() + Packet::kHeaderSize, static_cast<int>(frame.size() - Packet::kHeaderSize));
  game.Send(frame);
  std::cout << "> " << ToString(command) << " (" << code << ")\n";
}

// The next packet that is not the server's heartbeat.
Packet Receive(Connection& game) {
  while (true) {
    // The header comes first because only its size field tells how much payload follows.
    auto frame = game.ReadExactly(Packet::kHeaderSize);
    std::uint32_t size = 0;
    std::memcpy(&size, frame.data(), 4);
    // Must precede the subtraction below: a size smaller than the header would wrap around to a
    // huge unsigned count. The upper limit also bounds the buffer ReadSome allocates.
    if (size < Packet::kHeaderSize || size > Packet::kMaxFrameSize) {
      throw std::runtime_error("a frame of " + std::to_string(size) + " bytes");
    }
    const auto payload = game.ReadExactly(size - Packet::kHeaderSize);
    // Packet is given the whole frame, header included.
    frame.insert(frame.end(), payload.begin(), payload.end());
    Packet packet(std::move(frame));
    // Heartbeats may arrive between a request and its answer; they are dropped without a reply,
    // and waiting for the next frame starts a new time limit.
    if (packet.Command() == PacketType::VANTOR_CLIENT_HEARTBEAT) continue;
    std::cout << "< " << ToString(packet.Command()) << " (" << static_cast<std::uint16_t>(packet.Command()) << ")\n";
    return packet;
  }
}

void PrintWorlds(const google::protobuf::RepeatedPtrField<WORLD_INFO>& worlds) {
  for (const auto& world : worlds) {
    std::cout << "    world " << world.index() << " \"" << world.name() << "\" state " << world.state()
              << ", recommended " << world.recommend_server() << ", congestion " << world.congestion() << "\n";
  }
}

void PrintCharacters(const google::protobuf::RepeatedPtrField<_vantor_world_character_info>& characters) {
  if (characters.empty()) std::cout << "    no characters\n";
  for (const auto& character : characters) {
    std::cout << "    character \"" << character.name() << "\" level " << character.level() << ", class "
              << character.class_id() << ", world " << character.world_id() << ", last login "
              << character.last_login_date() << "\n";
  }
}

int Run(const Options& options) {
  std::string key = options.key;
  if (key.empty()) {
    const std::string answer = Login(options);
    const std::string userId = JsonMember(answer, "user_id");
    // JsonMember gives an empty text when there is no token, so an empty key means the login
    // failed; the raw answer is then printed instead.
    key = JsonMember(answer, "token");
    std::cout << "POST /login: status " << JsonMember(answer, "status") << ", "
              << (key.empty() ? answer : "user id " + userId + ", login key received") << "\n";
    if (key.empty()) return 1;
  }

  Connection game(options.host, options.gamePort);
  CLIENT_VANTOR_SERVICE_AUTH auth;
  // The account name goes along with the key, which is why Parse requires --account even when
  // --key is given.
  auth.set_player_key(options.account);
  auth.set_token_id(key);
  auth.set_device("bench_GameClient");
  Send(game, PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth);
  Packet reply = Receive(game);
  // A refusal is printed with its result code; any other unexpected packet ends the run with just
  // the line Receive has printed for it.
  if (reply.Command() != PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3) {
    if (reply.Command() == PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR) {
      std::cout << "    refused, result " << reply.DeserializePayload<VANTOR_CLIENT_SERVICE_AUTH_ERROR>().result()
                << " (unknown account name in account_tb, or not its current login key)\n";
    }
    return 1;
  }
  const auto authorised = reply.DeserializePayload<VANTOR_CLIENT_SERVICE_AUTH_V3>();
  std::cout << "    account " << authorised.user_uid() << " \"" << authorised.player_key() << "\"\n";
  PrintWorlds(authorised.world_list());

  CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO both;
  both.set_account_uid(authorised.user_uid());
  Send(game, PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, both);
  // From here on answers are matched to requests by order alone; the "<" line shows which command
  // actually arrived.
  const auto worldsAndCharacters = Receive(game).DeserializePayload<VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>();
  PrintWorlds(worldsAndCharacters.world_list());
  PrintCharacters(worldsAndCharacters.character_list());

  CLIENT_VANTOR_WORLD_CHARACTER_INFO characters;
  characters.set_account_uid(authorised.user_uid());
  Send(game, PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, characters);
  // The list belongs to a temporary message, which lives until the end of this statement, long
  // enough for the printing.
  PrintCharacters(Receive(game).DeserializePayload<VANTOR_CLIENT_WORLD_CHARACTER_INFO>().character_info());

  std::uint32_t world = 0;
  if (options.world) {
    // An explicit world is sent as given, without checking it against the listed ones.
    world = *options.world;
  } else if (!authorised.world_list().empty()) {
    world = static_cast<std::uint32_t>(authorised.world_list(0).index());
  } else {
    std::cout << "no world to select\n";
    return 1;
  }
  CLIENT_VANTOR_SELECT_WORLD select;
  select.set_world_id(world);
  Send(game, PacketType::CLIENT_VANTOR_SELECT_WORLD, select);
  const auto selected = Receive(game).DeserializePayload<VANTOR_CLIENT_SELECT_WORLD>();
  std::cout << "    result " << selected.result() << " (0 admitted, 1 unknown account, 2 blocked), world "
            << selected.world_id() << " at " << selected.ip() << ":" << selected.port()
            << (selected.auth_key() == key ? ", with the login key" : ", with another key") << "\n";
  return selected.result() == 0 ? 0 : 1;
}

// Options come as name and value pairs, and a repeated one overwrites the earlier value. With both
// --password and --key, the key wins, because Run logs in only when the key is empty.
std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // A name without a value rejects the whole command line.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (name == "--host") options.host = value;
    else if (name == "--api-port") options.apiPort = value;
    else if (name == "--game-port") options.gamePort = value;
    else if (name == "--account") options.account = value;
    else if (name == "--password") options.password = value;
    else if (name == "--key") options.key = value;
    else if (name == "--world") options.world = static_cast<std::uint32_t>(std::stoul(value));
    else return std::nullopt;
  }
  if (options.account.empty() || (options.password.empty() && options.key.empty())) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    // std::stoul throws on a value such as "--world abc"; options then stays empty and the usage
    // text is shown, as for any other bad argument.
    options = Parse(argc, argv);
  } catch (const std::exception&) {
  }
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    // By the time a failure is reported below, unwinding has already closed the open connections.
    return Run(*options);
  } catch (const std::exception& failure) {
    std::cerr << "bench_GameClient: " << failure.what() << "\n";
    return 1;
  }
}
