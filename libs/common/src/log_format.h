#pragma once
// Text of one log line: timestamp, level, spans, target, message and fields,
// with or without ANSI colour codes; the daily file name and its rollover.

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace common::log::detail {

using TimePoint = std::chrono::system_clock::time_point;

// A span as it stands on its thread's stack: name and rendered fields.
struct SpanEntry {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The spans active on the calling thread, outermost first.
const std::vector<SpanEntry>& active_spans();

// "2026-03-07T09:15:02.123456Z" (UTC, microseconds truncated).
std::string format_timestamp(TimePoint t);

// "velmora.log.2026-03-07": the prefix, a full stop and the UTC date of `t`.
std::string daily_file_name(std::string_view prefix, TimePoint t);

// The first instant of the UTC day after the one `t` falls in.
TimePoint next_utc_midnight(TimePoint t);

// One whole line, ending in a line feed.
std::string format_line(bool colour, TimePoint t, Level level, std::span<const SpanEntry> spans,
                        std::string_view target, std::string_view message, std::span<const Field> fields);

// Colour decision from the raw value of NO_COLOR (nullptr when unset): colours
// stay on unless it is set, non-empty and valid UTF-8.
bool colour_from_no_color(const char* value);

// Writes one line to a console stream under its lock, so lines of different
// threads never interleave.
void write_console(std::FILE* console, std::string_view line);

}  // namespace common::log::detail
