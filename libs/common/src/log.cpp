/*
 * Sends log events to the installed pipeline or, while there is none, to standard error under a
 * fixed filter. Filter turns a directive string into prefix rules, and both routes decide through
 * it. The emit and enabled functions read one atomic pointer that install sets once. Span objects
 * push and pop entries on a per-thread stack, which is read each time a line is formatted.
 */
#include "common/log.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "log_format.h"

namespace common::log {
namespace {

// The application's fixed filter, used until a pipeline is installed.
const Filter& default_filter() {
  // Parsed once, on first use. The result is dereferenced without a check, so kFilterDirectives
  // must stay a string that parse accepts.
  static const Filter filter = *Filter::parse(kFilterDirectives);
  return filter;
}

// Matches exactly and in lower case only: "INFO", " info" or an empty text give nullopt, which
// parse reports as an invalid filter.
std::optional<Level> parse_level(std::string_view text) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  if (text == "trace") return Level::Trace;
  return std::nullopt;
}

// Goes from null to a pipeline at most once and is never reset, so a loaded pointer can be used
// without a lock.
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

common::Result<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  // Slot 0 has the empty prefix, which matches every target, so allows has a fallback even when no
  // bare level is given.
  filter.directives_.push_back({"", Level::Error});
  size_t start = 0;
  // The <= visits the empty item after a trailing comma, so "info," is rejected, as is an empty
  // string.
  while (start <= directives.size()) {
    size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view item = directives.substr(start, end - start);
    size_t eq = item.find('=');
    std::string_view prefix = eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
    auto level = parse_level(eq == std::string_view::npos ? item : item.substr(eq + 1));
    if (!level || (eq != std::string_view::npos && prefix.empty()))
      return common::fail(fmt::format("invalid log filter: {}", directives));
    // A bare level overwrites slot 0, so the last one wins: "info,net=debug" gives Info everywhere
    // and Debug for targets starting with "net".
    if (prefix.empty()) {
      filter.directives_[0].max = *level;
    } else {
      filter.directives_.push_back({std::string(prefix), *level});
    }
    start = end + 1;
  }
  return filter;
}

// The longest matching prefix decides, whatever the order of directives; for equal prefixes the
// first one stays. Prefixes are plain text, so "net" also covers "network".
bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = &directives_[0];
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix) && d.prefix.size() > best->prefix.size()) best = &d;
  }
  return level <= best->max;
}

bool enabled(Level level, std::string_view target) {
  // The acquire load pairs with the exchange in install, so a thread that sees the pointer also
  // sees the finished pipeline.
  if (Pipeline* pipeline = g_installed.load(std::memory_order_acquire)) return pipeline->enabled(level, target);
  return default_filter().allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (Pipeline* pipeline = g_installed.load(std::memory_order_acquire)) {
    pipeline->emit(level, target, message, fields);
    return;
  }
  if (!default_filter().allows(level, target)) return;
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
  // Succeeds only while the pointer is still null. A losing pipeline remains owned by the local
  // unique_ptr and is destroyed on return.
  if (!g_installed.compare_exchange_strong(expected, pipeline->get(), std::memory_order_acq_rel)) {
    return common::fail(std::string(kSubscriberAlreadySet));
  }
  // Held until the process ends: the writer thread is never stopped.
  (void)pipeline->release();
  return {};
}

Pipeline* installed() { return g_installed.load(std::memory_order_acquire); }

// The push comes last, so an exception while copying leaves the stack as it was.
Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  detail::SpanEntry entry{std::string(name), {}};
  entry.fields.reserve(fields.size());
  for (const auto& f : fields) entry.fields.emplace_back(std::string(f.name), f.value);
  t_spans.push_back(std::move(entry));
}

// Removes the top entry whichever it is, so spans must end on the thread that created them, in
// reverse order of creation.
Span::~Span() { t_spans.pop_back(); }

}  // namespace common::log
