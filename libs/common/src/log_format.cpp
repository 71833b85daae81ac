/*
 * Builds the text of log lines and the UTC dates used for file names and rollover. The central
 * step is format_line, which appends timestamp, level, spans, target, message and fields to one
 * string. Colour only adds escape codes around the same text, so plain and coloured lines read
 * alike. No state is kept between calls; the caller passes in the time, the spans and the colour
 * choice.
 */
#include "log_format.h"

#include <cstdio>
#include <cstring>

namespace common::log::detail {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each text is five characters wide, padded on the left, so that what follows lines up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return kReset;
}

// Appends `text`, wrapped in `style` and a reset when colour is on.
void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  // Each piece carries its own reset, so a style never runs on into the next piece. The reset
  // clears all attributes, so styled pieces cannot be nested.
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

void append_field(std::string& out, bool colour, std::string_view name, std::string_view value) {
  styled(out, colour, kItalic, name);
  styled(out, colour, kDim, "=");
  out += value;
}

void append_digits(std::string& out, long long value, int width) {
  // The width is a minimum filled with zeros: 7 at width 2 gives "07", while longer numbers are
  // not cut. The buffer has room for the longest long long with its sign.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, value);
  out += buf;
}

void append_date(std::string& out, chr::sys_days day) {
  const chr::year_month_day ymd{day};
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_sequence(const unsigned char* s, size_t n, size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  // Lead byte pattern -> sequence length and the smallest code point it may carry.
  struct Lead {
    unsigned char mask, bits;
    size_t len;
    unsigned min;
  };
  // A byte belongs to a row when its masked bits equal the row's pattern: 0xE2 & 0xF0 is 0xE0, so
  // three bytes. A stray continuation byte such as 0x80 fits no row and leaves len at 0.
  constexpr Lead kLeads[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  size_t len = 0;
  unsigned min = 0;
  for (const Lead& lead : kLeads) {
    if ((c & lead.mask) == lead.bits) {
      len = lead.len;
      min = lead.min;
    }
  }
  if (len == 0) return 0;
  // The sequence would run past the end of the text.
  if (i + len > n) return 0;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For 0xC3
  // 0xA9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  unsigned cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms (0xC0 0xAF decodes to 0x2F, below the minimum 0x80), values beyond
  // Unicode and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string format_timestamp(TimePoint t) {
  // Rounding down, not towards zero, keeps the time of day non-negative for instants before 1970
  // too.
  const auto micros = chr::floor<chr::microseconds>(t);
  const auto day = chr::floor<chr::days>(micros);
  const chr::hh_mm_ss<chr::microseconds> time{micros - day};
  std::string out;
  // Ten characters of date, "T", fifteen of time and "Z" make 27.
  out.reserve(27);
  append_date(out, day);
  out += 'T';
  append_digits(out, time.hours().count(), 2);
  out += ':';
  append_digits(out, time.minutes().count(), 2);
  out += ':';
  append_digits(out, time.seconds().count(), 2);
  out += '.';
  append_digits(out, time.subseconds().count(), 6);
  out += 'Z';
  return out;
}

std::string daily_file_name(std::string_view prefix, TimePoint t) {
  std::string out(prefix);
  out += '.';
  append_date(out, chr::floor<chr::days>(t));
  return out;
}

TimePoint next_utc_midnight(TimePoint t) {
  // The result is strictly later than `t`: exactly midnight gives the following midnight, so a
  // file opened then is not due at once.
  return chr::time_point_cast<TimePoint::duration>(chr::floor<chr::days>(t) + chr::days{1});
}

std::string format_line(bool colour, TimePoint t, Level level, std::span<const SpanEntry> spans,
                        std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  styled(out, colour, kDim, format_timestamp(t));
  out += ' ';
  styled(out, colour, level_colour(level), level_text(level));
  out += ' ';
  // A span "job" with id=7 holding a span "step" gives "job{id=7}:step: " before the target. The
  // braces are left out when a span has no fields.
  for (const auto& span : spans) {
    styled(out, colour, kBold, span.name);
    if (!span.fields.empty()) {
      styled(out, colour, kBold, "{");
      bool first = true;
      for (const auto& [name, value] : span.fields) {
        if (!first) out += ' ';
        first = false;
        append_field(out, colour, name, value);
      }
      styled(out, colour, kBold, "}");
    }
    styled(out, colour, kDim, ":");
  }
  if (!spans.empty()) out += ' ';
  // Target and colon share one dim run, written by hand because styled takes a single piece of
  // text.
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    append_field(out, colour, f.name, f.value);
  }
  out += '\n';
  return out;
}

bool colour_from_no_color(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  // Plain char may be signed; the byte tests need values from 0 to 255.
  const auto* s = reinterpret_cast<const unsigned char*>(value);
  const size_t n = std::strlen(value);
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence(s, n, i);
    if (len == 0) return true;
    i += len;
  }
  return false;
}

void write_console(std::FILE* console, std::string_view line) {
  if (console == nullptr) return;
  // The lock covers both the write and the flush, which is why the unlocked variants are used
  // inside it.
  flockfile(console);
  fwrite_unlocked(line.data(), 1, line.size(), console);
  fflush_unlocked(console);
  funlockfile(console);
}

}  // namespace common::log::detail
