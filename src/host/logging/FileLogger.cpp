#include "host/logging/FileLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "host/Exception.h"
#include "host/LockFreeQueue.h"
#include "host/ManualResetEvent.h"

namespace VantorServer {
namespace {

using std::chrono::system_clock;

constexpr std::size_t kWriteBufferSize = 4096;
constexpr auto kWriterSleep = std::chrono::milliseconds(1000);
// Linux keeps 15 characters of a thread's name: "File logger wor".
constexpr const char* kWorkerName = "File logger worker";
constexpr std::string_view kFileSuffix = "_VantorServer_Log.txt";
// While the file cannot be written, what the writer keeps for later is capped; beyond it
// the oldest entries go, so that a dead disk does not also exhaust memory.
constexpr std::size_t kMaxRetainedBytes = 64 * 1024 * 1024;

// One finished entry; its text follows the header in the same allocation, so that queueing
// an entry costs the caller a single allocation.
struct Entry {
  std::atomic<Entry*> Next{nullptr};
  std::size_t Size = 0;

  char* Text() { return reinterpret_cast<char*>(this + 1); }
  const char* Text() const { return reinterpret_cast<const char*>(this + 1); }

  static Entry* Create(std::size_t size) {
    Entry* entry = new (::operator new(sizeof(Entry) + size)) Entry();
    entry->Size = size;
    return entry;
  }
  struct Deleter {
    void operator()(Entry* entry) const {
      entry->~Entry();
      ::operator delete(entry);
    }
  };
};
using EntryPtr = std::unique_ptr<Entry, Entry::Deleter>;

// Process-wide and never destroyed: the writer is a detached thread that may still be in a
// pass while the process runs its static destructors.
struct Shared {
  std::mutex Lock;  // the one-time creation of the writer
  LockFreeQueue<Entry> Queue;
  ManualResetEvent Signal{true};
  bool Created = false;
  bool WorkerEnabled = true;
  std::string LogDirectory;
  std::atomic<FileLogger::NowFunction> Now{nullptr};

  // Writer side, under PassLock.
  std::mutex PassLock;
  std::deque<EntryPtr> Pending;     // taken out of the queue, not yet in the file
  std::size_t PendingOffset = 0;    // bytes of Pending.front() already in the file
  bool Failing = false;
  std::uint64_t Dropped = 0;
};

Shared& State() {
  static Shared* shared = new Shared();
  return *shared;
}

system_clock::time_point Now(const Shared& shared) {
  const FileLogger::NowFunction now = shared.Now.load(std::memory_order_relaxed);
  return now ? now() : system_clock::now();
}

void ReportToStandardError(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Appends the pending entries to an open file through a fixed buffer. Bytes leave Pending
// only once write() has taken them, so a failure keeps exactly what is not in the file.
class PassWriter {
 public:
  PassWriter(Shared& shared, int fd) : shared_(shared), fd_(fd) {}

  // False when the file refused a write; errno tells why.
  bool WriteAll() {
    // The next bytes to copy: entry `index` of Pending from `offset`. Whenever the buffer is
    // empty, everything copied so far has left Pending, so that is the front at PendingOffset.
    std::size_t index = 0;
    std::size_t offset = shared_.PendingOffset;
    for (;;) {
      if (index == shared_.Pending.size()) {
        EntryPtr entry(shared_.Queue.TryPop());
        if (!entry) break;
        if (entry->Size == 0) continue;
        shared_.Pending.push_back(std::move(entry));
      }
      const Entry& entry = *shared_.Pending[index];
      const std::size_t remaining = entry.Size - offset;
      if (used_ == 0 && remaining >= kWriteBufferSize) {
        // A large entry skips the empty buffer.
        if (!Write(entry.Text() + offset, remaining)) return false;
        index = 0;
        offset = shared_.PendingOffset;
        continue;
      }
      const std::size_t take = std::min(remaining, kWriteBufferSize - used_);
      std::memcpy(buffer_ + used_, entry.Text() + offset, take);
      used_ += take;
      offset += take;
      if (offset == entry.Size) {
        ++index;
        offset = 0;
      }
      if (used_ == kWriteBufferSize) {
        if (!Flush()) return false;
        index = 0;
        offset = shared_.PendingOffset;
      }
    }
    return Flush();
  }

 private:
  bool Flush() {
    const std::size_t count = used_;
    used_ = 0;
    return Write(buffer_, count);
  }

  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      Consume(static_cast<std::size_t>(written));
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  void Consume(std::size_t bytes) {
    while (bytes > 0) {
      const Entry& front = *shared_.Pending.front();
      const std::size_t take = std::min(bytes, front.Size - shared_.PendingOffset);
      shared_.PendingOffset += take;
      bytes -= take;
      if (shared_.PendingOffset == front.Size) {
        shared_.Pending.pop_front();
        shared_.PendingOffset = 0;
      }
    }
  }

  Shared& shared_;
  int fd_;
  char buffer_[kWriteBufferSize];
  std::size_t used_ = 0;
};

// While the file cannot be written, queued entries move into Pending, where the cap holds.
void RetainQueued(Shared& shared) {
  while (Entry* entry = shared.Queue.TryPop()) shared.Pending.emplace_back(entry);
  std::size_t bytes = 0;
  for (const EntryPtr& entry : shared.Pending) bytes += entry->Size;
  bytes -= shared.PendingOffset;
  while (bytes > kMaxRetainedBytes && !shared.Pending.empty()) {
    bytes -= shared.Pending.front()->Size - shared.PendingOffset;
    shared.Pending.pop_front();
    shared.PendingOffset = 0;
    ++shared.Dropped;
  }
}

void ReportFailure(Shared& shared, const char* what, const std::string& path, int error) {
  if (shared.Failing) return;
  shared.Failing = true;
  ReportToStandardError(std::string("File log: cannot ") + what + " '" + path + "': " + std::strerror(error) +
                        "; its entries are kept until it can be written.");
}

void ReportRecovery(Shared& shared) {
  if (!shared.Failing) return;
  shared.Failing = false;
  if (shared.Dropped > 0) {
    ReportToStandardError("File log: " + std::to_string(shared.Dropped) +
                          " entries were dropped while the log file could not be written.");
    shared.Dropped = 0;
  }
}

// A folder that was removed while the process runs (a clean-up of old logs that went too
// far) is made anew, as at start-up; otherwise nothing would be written until someone made
// it by hand.
int OpenForAppending(const Shared& shared, const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  const int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::error_code error;
  std::filesystem::create_directories(shared.LogDirectory, error);
  if (error) {
    errno = error.value();  // reported as the reason why the file cannot be opened
    return -1;
  }
  return ::open(path.c_str(), kFlags, 0666);
}

void RunPass(Shared& shared) {
  if (shared.Pending.empty() && !shared.Queue.HasItem()) {
    // Clear, then look again: an entry queued between the first look and the clear has
    // set the signal before the clear, so it must be found now or it would wait.
    shared.Signal.Reset();
    if (shared.Queue.HasItem()) shared.Signal.Set();
    return;
  }
  // The day of the pass decides the file, whatever times the entries carry.
  const std::string path =
      (std::filesystem::path(shared.LogDirectory) / FileLogger::DailyFileName(ToLocalParts(Now(shared)))).string();
  const int fd = OpenForAppending(shared, path);
  if (fd < 0) {
    ReportFailure(shared, "open", path, errno);
    RetainQueued(shared);
    return;  // the signal stays set: the next pass tries again
  }
  PassWriter writer(shared, fd);
  const bool written = writer.WriteAll();
  const int error = errno;
  ::close(fd);
  if (!written) {
    ReportFailure(shared, "write", path, error);
    RetainQueued(shared);
    return;
  }
  ReportRecovery(shared);
}

char* Copy(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// "\n" + full type name + ": " + message + "\n" + stack trace + "\n"; inner exceptions are
// left out.
std::string ExceptionBlock(const std::exception& exception) {
  std::string block = "\n";
  block += ExceptionTypeName(exception);
  block += ": ";
  block += ExceptionMessage(exception);
  block += '\n';
  block += ExceptionStackTrace(exception);
  block += '\n';
  return block;
}

// "MM/dd/yyyy HH:mm:ss" of the local time, formatted once per second and thread.
std::string_view CachedGeneralTime(system_clock::time_point now) {
  struct Cache {
    std::int64_t Second = std::numeric_limits<std::int64_t>::min();
    char Text[19] = {};
  };
  thread_local Cache cache;
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cache.Second) {
    std::string text;
    AppendGeneralDateTime(text, CachedLocalParts(now));
    std::memcpy(cache.Text, text.data(), sizeof cache.Text);
    cache.Second = second;
  }
  return std::string_view(cache.Text, sizeof cache.Text);
}

}  // namespace

FileLogger::FileLogger(std::string_view category, const std::string& logDirectory) : category_(category) {
  Shared& shared = State();
  std::lock_guard<std::mutex> lock(shared.Lock);
  if (shared.Created) return;
  std::filesystem::create_directories(logDirectory);
  shared.LogDirectory = logDirectory;
  shared.Created = true;
  if (shared.WorkerEnabled) {
    // Detached: the writer never ends on its own and must not hold the process open once
    // main has returned.
    std::thread worker([] { WorkerLoop(); });
    const std::string name(kWorkerName, 15);
    pthread_setname_np(worker.native_handle(), name.c_str());
    worker.detach();
  }
}

void FileLogger::Log(const LogEntry& entry) {
  Shared& shared = State();
  const std::string_view time = CachedGeneralTime(Now(shared));
  const std::string_view level = LogLevelName(entry.Level);
  const std::string block = entry.Exception != nullptr ? ExceptionBlock(*entry.Exception) : std::string();
  const std::size_t size = time.size() + 1 + level.size() + 2 + entry.Message.size() + 1 + block.size();
  Entry* node = Entry::Create(size);
  char* out = node->Text();
  out = Copy(out, time);
  *out++ = ' ';
  out = Copy(out, level);
  out = Copy(out, ": ");
  out = Copy(out, entry.Message);
  *out++ = '\n';
  Copy(out, block);
  shared.Queue.Push(node);
  shared.Signal.Set();
}

void FileLogger::WorkerLoop() {
  Shared& shared = State();
  for (;;) {
    do {
      std::this_thread::sleep_for(kWriterSleep);
    } while (!shared.Signal.IsSet());
    Process();
  }
}

void FileLogger::Process() {
  Shared& shared = State();
  std::lock_guard<std::mutex> pass(shared.PassLock);
  try {
    RunPass(shared);
  } catch (const std::exception& e) {
    // Out of memory while building a path or moving entries: this pass is lost, the
    // writer goes on.
    ReportToStandardError("File log: pass failed: " + ExceptionMessage(e));
  }
}

std::string FileLogger::FormatEntry(const DateTimeParts& time, LogLevel level, std::string_view message,
                                    const std::exception* exception) {
  std::string text;
  AppendGeneralDateTime(text, time);
  text += ' ';
  text += LogLevelName(level);
  text += ": ";
  text += message;
  text += '\n';
  if (exception != nullptr) text += ExceptionBlock(*exception);
  return text;
}

std::string FileLogger::DailyFileName(const DateTimeParts& date) {
  std::string name;
  AppendIsoDate(name, date);
  name += kFileSuffix;
  return name;
}

std::string FileLogger::LogDirectory() {
  Shared& shared = State();
  std::lock_guard<std::mutex> lock(shared.Lock);
  return shared.LogDirectory;
}

bool FileLogger::SignalIsSet() { return State().Signal.IsSet(); }

void FileLogger::SetClock(NowFunction now) { State().Now.store(now, std::memory_order_relaxed); }

void FileLogger::SetWorkerEnabled(bool enabled) {
  Shared& shared = State();
  std::lock_guard<std::mutex> lock(shared.Lock);
  shared.WorkerEnabled = enabled;
}

}  // namespace VantorServer
