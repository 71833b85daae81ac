#include "common/log.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "log_format.h"

namespace common::log {
namespace {

// The fixed filter "warn,velmora_lib=info,ovri=info": the longest directive
// whose target is a prefix of the event's target decides; the bare level is
// the default for every other target.
struct Directive {
  std::string_view prefix;
  Level max;
};
constexpr std::array<Directive, 3> kDirectives{{
    {"", Level::Warn},
    {"velmora_lib", Level::Info},
    {"ovri", Level::Info},
}};

std::atomic<Pipeline*> g_installed{nullptr};

thread_local std::vector<detail::SpanEntry> t_spans;

// Before installation events still reach standard error, filtered the same way.
void emit_default(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  static const bool colour = detail::colour_from_no_color(std::getenv("NO_COLOR"));
  detail::write_console(stderr, detail::format_line(colour, std::chrono::system_clock::now(), level, t_spans, target,
                                                    message, std::span<const Field>(fields.begin(), fields.size())));
}

}  // namespace

namespace detail {
const std::vector<SpanEntry>& active_spans() { return t_spans; }
}  // namespace detail

bool enabled(Level level, std::string_view target) {
  const Directive* best = &kDirectives[0];
  for (const auto& d : kDirectives) {
    if (target.starts_with(d.prefix) && d.prefix.size() > best->prefix.size()) best = &d;
  }
  return level <= best->max;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  if (Pipeline* pipeline = g_installed.load(std::memory_order_acquire)) {
    pipeline->emit(level, target, message, fields);
    return;
  }
  try {
    emit_default(level, target, message, fields);
  } catch (...) {
    // Logging never fails for the caller.
  }
}

common::Result<void> install(PipelineOptions options) {
  auto pipeline = Pipeline::create(std::move(options));
  if (!pipeline) return common::fail(pipeline.error());
  Pipeline* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, pipeline->get(), std::memory_order_acq_rel)) {
    return common::fail(std::string(kSubscriberAlreadySet));
  }
  // Held until the process ends: the writer thread is never stopped.
  (void)pipeline->release();
  return {};
}

Pipeline* installed() { return g_installed.load(std::memory_order_acquire); }

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  detail::SpanEntry entry{std::string(name), {}};
  entry.fields.reserve(fields.size());
  for (const auto& f : fields) entry.fields.emplace_back(std::string(f.name), f.value);
  t_spans.push_back(std::move(entry));
}

Span::~Span() { t_spans.pop_back(); }

}  // namespace common::log
