// Placeholder console sink until the pipeline lands.
#include "common/log.h"

#include <cstdio>

namespace common::log {

bool enabled(Level level, std::string_view target) {
  if (target.starts_with("velmora_lib") || target.starts_with("ovri")) return level <= Level::Info;
  return level <= Level::Warn;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

common::Result<void> install(PipelineOptions) { return {}; }

Span::Span(std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;

}  // namespace common::log
