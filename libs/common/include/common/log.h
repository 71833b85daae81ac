#pragma once
// Structured logging: every event has a level, a module target
// ("velmora_lib::commands::storage", "ovri::models::registry"), a message and
// named fields. One process-wide pipeline filters events with the fixed filter
// and writes each one that passes to standard output and to a daily file.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

// True when an event of this level and target passes the filter (cheap; call it
// before computing expensive diagnostics).
bool enabled(Level level, std::string_view target);

// Emits one event through the installed pipeline (or the console-only default
// before installation).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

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

// How the process-wide pipeline is installed. Defaults are the application's:
// console on standard output, files in common::paths::log_dir().
struct PipelineOptions {
  std::FILE* console = stdout;  // velmora-invoke logs to stderr: stdout carries replies
  std::optional<std::filesystem::path> log_dir;  // default: common::paths::log_dir()
  std::function<std::chrono::system_clock::time_point()> clock;  // default: system clock
  size_t queue_capacity = 128000;  // lines waiting for the file writer
};

// Installs the pipeline once per process. On failure the error carries the
// stop message ("initializing rolling file appender failed: ...",
// "failed to set global default subscriber"); start-up writes it to stderr and ends.
common::Result<void> install(PipelineOptions options = {});

}  // namespace common::log
