/*
 * Writes formatted lines to the file of the current UTC day from a single background thread.
 * Callers put lines in a bounded queue; run takes the whole queue at once and writes it with the
 * lock released. Before each line it checks whether the day has changed and switches files if so.
 * The mutex guards the queue, the drop count and the flags, while the file is left to the writer
 * thread once start has run.
 */
#include "log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace common::log::detail {
namespace {

namespace fs = std::filesystem;

// When error is 0 the descriptor is open; otherwise error holds the errno value.
struct Opened {
  UniqueFd fd;
  int error = 0;
};

Opened open_append(const fs::path& path) {
  // O_APPEND adds to what an earlier run left in the day's file, and O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

// Opens the day's file, making the folder again when it has gone missing.
Opened open_in(const fs::path& dir, const fs::path& path) {
  Opened opened = open_append(path);
  // With O_CREAT, ENOENT points to a missing folder rather than a missing file. There is one
  // retry, and its error is the one reported.
  if (opened.error == ENOENT) {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    opened = open_append(path);
  }
  return opened;
}

}  // namespace

common::Result<DailyFile> DailyFile::open(fs::path dir, std::string prefix, TimePoint now) {
  DailyFile file;
  file.dir_ = std::move(dir);
  file.prefix_ = std::move(prefix);
  const fs::path path = file.dir_ / daily_file_name(file.prefix_, now);
  Opened opened = open_in(file.dir_, path);
  if (opened.error != 0) {
    return common::fail(fmt::format("{}: failed to create initial log file {}: {}", kFileAppenderFailed, path.string(),
                                    std::strerror(opened.error)),
                        "io");
  }
  file.fd_ = std::move(opened.fd);
  // Taken from the same `now` as the file name, so name and rollover always agree on the day.
  file.next_rollover_ = next_utc_midnight(now);
  return file;
}

void DailyFile::roll(TimePoint now) {
  Opened opened = open_in(dir_, dir_ / daily_file_name(prefix_, now));
  // Leaves next_rollover_ alone, so due stays true and run tries again before the next line.
  if (opened.error != 0) return;
  fd_ = std::move(opened.fd);
  next_rollover_ = next_utc_midnight(now);
}

void DailyFile::append(std::string_view lines) {
  while (!lines.empty()) {
    // A write may take only part of the data; the loop goes on with the rest, and repeats a call
    // interrupted by a signal.
    const ssize_t n = ::write(fd_.get(), lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lines.remove_prefix(static_cast<size_t>(n));
  }
}

FileWriter::FileWriter(DailyFile file, Clock clock, size_t capacity)
    : file_(std::move(file)), clock_(std::move(clock)), capacity_(capacity) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so the writer cannot test its wait condition and then miss the
    // wake-up.
    stopping_ = true;
    stalled_ = false;
  }
  wake_.notify_all();
  // There is no thread to join when start failed or was never called.
  if (thread_.joinable()) thread_.join();
}

common::Result<void> FileWriter::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("failed to spawn log writer thread: {}", e.what()), "io");
  }
  pthread_setname_np(thread_.native_handle(), "log-writer");
  return {};
}

bool FileWriter::offer(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count: a batch already taken by run has left the queue, so new lines fit
    // while it is being written.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

size_t FileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileWriter::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since run empties it before writing; busy_ covers that gap. A
  // stalled writer ends the wait, which might otherwise never finish.
  idle_.wait(lock, [this] { return stalled_ || (queue_.empty() && !busy_); });
}

void FileWriter::set_stalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  wake_.notify_all();
  idle_.notify_all();
}

void FileWriter::run() {
  std::deque<std::string> batch;
  std::string buffer;
  std::unique_lock lock(mutex_);
  for (;;) {
    // stopping_ overrides a stall, so lines still queued at shutdown are written before the loop
    // ends.
    wake_.wait(lock, [this] { return stopping_ || (!stalled_ && !queue_.empty()); });
    if (queue_.empty()) break;  // stopping, nothing left
    // The batch is empty here, so the swap also empties the queue. busy_ is set under the same
    // lock, so flush never sees a false idle state.
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    try {
      // Lines go out in queue order; the day's file is checked before each one.
      for (const auto& line : batch) {
        const TimePoint now = clock_();
        if (file_.due(now)) {
          // Lines gathered so far belong to the old day and must go out before the switch. If
          // midnight passes before the fourth line is checked, the first three land in the old
          // file.
          file_.append(buffer);
          buffer.clear();
          file_.roll(now);
        }
        buffer += line;
      }
      file_.append(buffer);
    } catch (...) {
      // Out of memory or a throwing clock: these lines are lost, the writer goes on.
    }
    // Also needed after an exception, or leftover lines would be written with the next batch.
    buffer.clear();
    batch.clear();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace common::log::detail
