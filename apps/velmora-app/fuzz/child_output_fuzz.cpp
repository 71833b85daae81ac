// libFuzzer over the readers of a tool's child process output: the line
// splitter, fed the way a pipe may cut the bytes, and every line through the
// readers of progress lines (separation scripts, demucs, transfer scripts)
// and of standard error's error lines.
//
// Input: its first byte says how many of the next bytes (0 to 8) give the
// sizes of the pieces the stream is fed in; the rest is the stream.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tools/script/error_lines.h"
#include "tools/script/line_splitter.h"
#include "tools/script/script_line.h"
#include "tools/stems/demucs_progress.h"
#include "tools/transfer/progress_line.h"

namespace {

using namespace velmora::app::tools;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every line of `stream`, fed whole (no `cuts`) or in pieces of the sizes
// `cuts` gives in turn, lines cut at `max_line` bytes.
std::vector<std::string> split(std::string_view stream, bool carriage_returns, std::string_view cuts,
                               std::size_t max_line = script::kMaxLineBytes) {
  script::LineSplitter splitter(max_line);
  if (carriage_returns) splitter.end_lines_at_carriage_return();
  std::vector<std::string> lines;
  std::size_t at = 0, turn = 0;
  while (at < stream.size()) {
    std::size_t piece = stream.size() - at;
    if (!cuts.empty())
      piece = std::min<std::size_t>(piece, 1 + static_cast<unsigned char>(cuts[turn++ % cuts.size()]) % 64u);
    splitter.feed(stream.substr(at, piece));
    at += piece;
    while (auto line = splitter.next()) lines.push_back(std::move(*line));
  }
  while (auto line = splitter.next(true)) lines.push_back(std::move(*line));
  return lines;
}

void read_line(std::string_view line) {
  const auto script_line = script::read_script_line(line);
  switch (script_line.kind) {
    case script::ScriptLine::Kind::result:
      check(line.starts_with("RESULT:") && script_line.result == line.substr(7));
      break;
    case script::ScriptLine::Kind::progress:
      check(line.starts_with('{'));
      break;
    case script::ScriptLine::Kind::other:
      break;
  }

  if (const auto p = stems::demucs_progress(line)) {
    check(stems::is_demucs_progress_line(line));
    check(std::isfinite(p->value) && p->value >= 0.0f && p->percent >= 0);
    check(p->percent == static_cast<std::int64_t>(p->value));
    check(stems::demucs_percent(line) == p->percent);
  } else {
    check(!stems::demucs_percent(line));
  }

  if (const auto p = transfer::parse_progress_line(line)) {
    check(line.starts_with("PROGRESS:"));
    check(p->percent >= 0 && p->percent <= std::numeric_limits<std::uint32_t>::max());
    check(p->stage.find(':') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t cut_count = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 9u, input.size() - 1);
  const std::string_view cuts = input.substr(1, cut_count);
  const std::string_view stream = input.substr(1 + cut_count);

  for (const bool carriage_returns : {false, true}) {
    const auto lines = split(stream, carriage_returns, {});
    // Lines come out the same however the bytes arrive.
    check(split(stream, carriage_returns, cuts) == lines);
    std::size_t bytes = 0;
    script::ErrorLines errors;
    for (const auto& line : lines) {
      check(line.find('\n') == std::string::npos);
      if (carriage_returns) check(line.find('\r') == std::string::npos);
      bytes += line.size();
      read_line(line);
      errors.add(line);
    }
    check(bytes <= stream.size());
    // Over-long lines are cut the same however the bytes arrive.
    constexpr std::size_t kShortLine = 16;
    const auto short_lines = split(stream, carriage_returns, {}, kShortLine);
    check(split(stream, carriage_returns, cuts, kShortLine) == short_lines);
    check(short_lines.size() == lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) check(short_lines[i] == lines[i].substr(0, kShortLine));
    // The kept part begins at a line that starts it and holds whole lines.
    const std::string& kept = errors.kept();
    check(kept.empty() || (script::ErrorLines::starts_errors(kept.substr(0, kept.find('\n'))) && kept.back() == '\n'));
    check(kept.size() <= bytes + lines.size());
  }
  return 0;
}
