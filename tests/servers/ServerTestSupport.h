// What the game-client server tests share: a blocking loopback peer with time limits, a logger
// that keeps rendered lines, and the frames of the packet header.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/logging/Logger.h"
#include "protocol/Packet.h"

namespace VantorServer::Testing {

using Bytes = std::vector<std::uint8_t>;

// A frame as a client sends it: the 17-byte header (sender kind 0) and the payload.
inline Bytes ClientFrame(PacketType command, const std::string& payload = "") {
  Bytes frame(17 + payload.size(), 0);
  const std::uint32_t size = static_cast<std::uint32_t>(frame.size());
  std::memcpy(frame.data(), &size, 4);
  const std::uint16_t cmd = static_cast<std::uint16_t>(command);
  std::memcpy(frame.data() + 5, &cmd, 2);
  std::memcpy(frame.data() + 17, payload.data(), payload.size());
  return frame;
}

template <ProtocolMessage T>
Bytes ClientFrame(PacketType command, const T& message) {
  return ClientFrame(command, message.SerializeAsString());
}

// Keeps every entry rendered, for looking at lines as an operator would read them.
class RecordingLogger : public ILogger {
 public:
  struct Line {
    LogLevel Level;
    std::string Text;
    bool HasException;
  };
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception* exception) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, RenderTemplate(messageTemplate, args), exception != nullptr});
    changed_.notify_all();
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.Text.find(part) != std::string::npos;
    return count;
  }
  // Waits until a line holding `part` has been logged.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.Text.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line.Text + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// A blocking client socket on loopback whose reads give up after a time limit.
class TestPeer {
 public:
  explicit TestPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestPeer() { Close(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  void Send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  void Send(const std::string& text) { Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

  // Exactly n bytes, or none when the time is up or the server closed first.
  std::optional<Bytes> Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes bytes(n);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
      if (!WaitReadable(deadline)) return std::nullopt;
      const ssize_t r = ::recv(fd_, bytes.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return bytes;
  }

  // The next frame whose command is not the server's heartbeat (28037).
  std::optional<Bytes> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (true) {
      auto header = Read(17, timeout);
      if (!header) return std::nullopt;
      std::uint32_t size = 0;
      std::memcpy(&size, header->data(), 4);
      if (size < 17) return std::nullopt;
      auto payload = Read(size - 17, timeout);
      if (!payload) return std::nullopt;
      header->insert(header->end(), payload->begin(), payload->end());
      if (CommandOf(*header) != static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_HEARTBEAT)) return header;
    }
  }

  // True when the server has closed the connection (end of stream or reset) within the time;
  // whatever it sent before is skipped.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t sink[4096];
    while (true) {
      if (!WaitReadable(deadline)) return false;
      const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
      if (r <= 0) return true;
    }
  }

  // True when nothing but heartbeats arrives and the connection stays open for the time.
  bool StaysQuiet(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (true) {
      if (!WaitReadable(deadline)) return true;
      auto header = Read(17, std::chrono::seconds(1));
      if (!header) return false;
      if (CommandOf(*header) != static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_HEARTBEAT)) return false;
    }
  }

  static std::uint16_t CommandOf(const Bytes& frame) {
    std::uint16_t command = 0;
    std::memcpy(&command, frame.data() + 5, 2);
    return command;
  }

  template <ProtocolMessage T>
  static T PayloadOf(const Bytes& frame) {
    T message;
    if (!message.ParseFromArray(frame.data() + 17, static_cast<int>(frame.size() - 17))) {
      throw std::runtime_error("reply payload does not decode");
    }
    return message;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
};

// Waits for a condition that another thread makes true.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace VantorServer::Testing
