#pragma once
// The file side of the log pipeline: the daily file, rolled at midnight UTC,
// behind a bounded queue drained by one writer thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "log_format.h"

namespace common::log::detail {

using common::UniqueFd;

// The file of the current UTC day in one folder; only the writer thread uses it.
class DailyFile {
 public:
  // Opens (appending, creating it when missing) the file of the day of `now`.
  static common::Result<DailyFile> open(std::filesystem::path dir, std::string prefix, TimePoint now);

  // Appends lines to the current file. Write failures are dropped: there is
  // nobody to tell.
  void append(std::string_view lines);
  // True when `now` has reached the next rollover instant.
  bool due(TimePoint now) const { return now >= next_rollover_; }
  // Switches to the file of the day of `now`. When it cannot be opened the old
  // file stays in use and the next call tries again.
  void roll(TimePoint now);

 private:
  DailyFile() = default;

  std::filesystem::path dir_;
  std::string prefix_;
  UniqueFd fd_;
  TimePoint next_rollover_{};
};

// The bounded queue of formatted lines and the thread that writes them.
class FileWriter {
 public:
  FileWriter(DailyFile file, Clock clock, size_t capacity);
  // Writes what is still queued, then joins the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Starts the thread; the error names the failure and its cause.
  common::Result<void> start();

  // Queues a line without waiting; false when the queue is full and the line
  // was dropped.
  bool offer(std::string line);
  size_t dropped() const;
  void flush();
  void set_stalled(bool stalled);

 private:
  void run();

  DailyFile file_;
  Clock clock_;
  size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  size_t dropped_ = 0;
  bool stalled_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace common::log::detail
