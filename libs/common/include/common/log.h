#pragma once
// Structured logging: every event has a level, a module target
// ("velmora_lib::commands::storage", "ovri::models::registry"), a message and
// named fields. One process-wide pipeline filters events with the fixed filter
// and writes each one that passes to standard output and to a daily file.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;  // display form
};

// A field from any value with a fmt display form.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// A path is written as its plain text, never quoted.
inline Field field(std::string_view name, const std::filesystem::path& value) { return Field{name, value.string()}; }

// The filter compiled into the program; nothing else changes it.
inline constexpr std::string_view kFilterDirectives = "warn,velmora_lib=info,ovri=info";

// The prefix of the daily log file ("velmora.log.2026-03-07").
inline constexpr std::string_view kFilePrefix = "velmora.log";

// Stop messages of installation.
inline constexpr std::string_view kFileAppenderFailed = "initializing rolling file appender failed";
inline constexpr std::string_view kSubscriberAlreadySet = "failed to set global default subscriber";

// True when an event of this level and target passes the filter (cheap; call it
// before computing expensive diagnostics).
bool enabled(Level level, std::string_view target);

// Emits one event through the installed pipeline (or the console-only default
// on standard error before installation).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

// An active span: events logged on this thread while it lives carry its name
// (and fields) before their target.
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// How a pipeline is built. Defaults are the application's: console on standard
// output, files in common::paths::log_dir().
struct PipelineOptions {
  std::FILE* console = stdout;  // velmora-invoke logs to stderr: stdout carries replies; nullptr: no console
  // Directives "LEVEL,prefix=LEVEL,...": the longest matching target prefix
  // decides, the bare level covers every other target. Programs fix theirs.
  std::string_view filter = kFilterDirectives;
  bool file = true;  // false: console only, no daily file and no writer thread
  std::optional<std::filesystem::path> log_dir;  // default: common::paths::log_dir()
  Clock clock;                                   // default: system clock; called from logging threads and the writer
  size_t queue_capacity = 128000;                // lines waiting for the file writer
};

// A compiled filter. Fails with "invalid log filter: {text}" on a malformed
// directive or an unknown level.
class Filter {
 public:
  static common::Result<Filter> parse(std::string_view directives);
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;
    Level max;
  };
  std::vector<Directive> directives_;
};

// One logging pipeline: the fixed filter, the console output and the daily
// file behind a bounded queue and its writer thread. `install` makes one
// process-wide; tests build and feed their own.
class Pipeline {
 public:
  // Creates the log folder (failure ignored), opens today's file and starts
  // the writer thread. Errors carry the stop message and its cause.
  static common::Result<std::unique_ptr<Pipeline>> create(PipelineOptions options = {});

  // Writes what is still queued, then stops the writer thread.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool enabled(Level level, std::string_view target) const;
  void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

  // True when console lines carry colour codes (NO_COLOR read at creation).
  bool console_colour() const;
  // The folder the daily files go to.
  const std::filesystem::path& log_dir() const;
  // File lines dropped because the queue was full.
  size_t dropped_lines() const;

  // Waits until every queued line has been written (returns at once while the
  // writer is stalled).
  void flush();
  // Test hook: while stalled, the writer thread takes no lines from the queue.
  void stall_writer(bool stalled);

 private:
  struct Impl;
  explicit Pipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Installs the pipeline once per process. On failure the error carries the
// stop message ("initializing rolling file appender failed: ...",
// "failed to set global default subscriber"); start-up writes it to stderr and ends.
common::Result<void> install(PipelineOptions options = {});

// The installed pipeline, or nullptr before installation. It lives until the
// process ends.
Pipeline* installed();

}  // namespace common::log
