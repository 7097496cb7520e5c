/*
 * Turns inotify events for one directory into delayed calls of onChange_. The constructor opens
 * the inotify and stop descriptors and starts a thread in Run, which waits in poll on both;
 * ReadEvents drains the events and says whether one matters, and a batch that does moves the
 * deadline settlesAt. When the deadline passes, the callback runs on that thread. Stop wakes the
 * thread through stopFd_, joins it and only then closes the descriptors, so neither is closed
 * while in use.
 */
#include "host/configuration/ConfigurationFileWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace VantorServer {
namespace {

// What may change a watched file: written and closed, renamed onto or away, created (also
// as a link), removed; and the directory itself going away.
constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ConfigurationFileWatcher::ConfigurationFileWatcher(std::filesystem::path directory, std::vector<std::string> fileNames,
                                                   std::function<void()> onChange, LoggerPtr logger)
    : directory_(std::move(directory)),
      fileNames_(std::move(fileNames)),
      onChange_(std::move(onChange)),
      logger_(std::move(logger)) {
  // Watching is a convenience: without it the settings read at start-up stay, and the
  // server runs on.
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Evaluated left to right, so stopFd_ is still -1 whenever this fails and only inotifyFd_ may
  // need closing.
  if (inotifyFd_ < 0 || ::inotify_add_watch(inotifyFd_, directory_.c_str(), kWatchedEvents) < 0 ||
      (stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    // Copied before close, which may itself set errno.
    const std::string reason = std::strerror(errno);
    CloseIfOpen(inotifyFd_);
    if (logger_) {
      logger_->LogWarning("The settings files in {Directory} are not watched for changes: {Reason}",
                          directory_.string(), reason);
    }
    return;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    // A throwing constructor gets no destructor call, so both descriptors are closed here.
    CloseIfOpen(inotifyFd_);
    CloseIfOpen(stopFd_);
    throw;
  }
}

ConfigurationFileWatcher::~ConfigurationFileWatcher() { Stop(); }

void ConfigurationFileWatcher::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The counter only grows, so the thread sees it whether or not it is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  CloseIfOpen(inotifyFd_);
  CloseIfOpen(stopFd_);
}

void ConfigurationFileWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> settlesAt;
  bool watching = true;
  for (;;) {
    int timeout = -1;
    if (settlesAt) {
      // Rounding up keeps poll from waking just before the deadline: 99.2 ms left waits 100. An
      // overdue deadline becomes 0, as a negative timeout would wait without end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*settlesAt - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, static_cast<short>(watching ? POLLIN : 0), 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      if (logger_) logger_->LogWarning("Watching the settings files stopped: {Reason}", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      // Relevant changes at 0 and 60 ms lead to one call at about 160 ms.
      if (ReadEvents()) settlesAt = Clock::now() + kSettleTime;
      if (fds[1].revents & (POLLERR | POLLHUP)) watching = false;
    }
    if (settlesAt && Clock::now() >= *settlesAt) {
      // Cleared before the call, so a throwing callback is not repeated. Events arriving while it
      // runs stay queued in the kernel for the next round.
      settlesAt.reset();
      try {
        onChange_();
      } catch (const std::exception& e) {
        if (logger_) logger_->Log(LogLevel::Error, e, "Reading the changed settings files failed.");
      } catch (...) {
        if (logger_) logger_->LogError("Reading the changed settings files failed.");
      }
    }
  }
}

bool ConfigurationFileWatcher::ReadEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  bool relevant = false;
  for (;;) {
    const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
    if (length <= 0) return relevant;  // EAGAIN: nothing more for now
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Entries vary in length: a fixed header, then len bytes of name with padding, where len may
      // be 0.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost: read everything again to be sure
      } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (logger_) {
          logger_->LogWarning("The directory {Directory} of the settings files has gone; they are no longer watched.",
                              directory_.string());
        }
      } else if (event->len > 0) {
        // Stops at the first null byte; taking all len bytes would include the padding and spoil
        // the comparison.
        const std::string_view name(event->name);
        relevant = relevant || std::find(fileNames_.begin(), fileNames_.end(), name) != fileNames_.end();
      }
    }
  }
}

}  // namespace VantorServer
