#include "tools/transfer/transfer_script.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "common/log.h"
#include "common/utf8.h"

namespace velmora::app::tools::transfer {

namespace {

constexpr std::string_view kPrefix = "PROGRESS:";

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_progress_lines(script::LineReader& lines, const progress::ProgressCallback& on_progress,
                                const script::ProgressLog& log) {
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    const auto report = parse_progress_line(*line);
    if (!report) continue;
    common::log::info(log.target, log.message,
                      {common::log::field("percent", report->percent), common::log::field("stage", report->stage)});
    if (on_progress) on_progress(report->stage, report->percent);
  }
  return {};
}

}  // namespace

std::optional<progress::StageProgress> parse_progress_line(std::string_view line) {
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // Parts: "PROGRESS", the percent, the stage, and whatever follows a further colon.
  const auto first = line.find(':');
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto percent = parse_u32(line.substr(first + 1, second - first - 1));
  if (!percent) return std::nullopt;
  std::string_view stage = line.substr(second + 1);
  stage = stage.substr(0, stage.find(':'));
  return progress::StageProgress{std::string(stage), static_cast<std::int64_t>(*percent)};
}

common::Result<script::ScriptOutcome> run_transfer_script(TransferRun run, const TransferTexts& texts) {
  script::StreamReader on_stdout = [](script::LineReader& lines) {
    lines.drain();
    return std::string();
  };
  if (run.progress_log) {
    // The reader owns copies of what it uses: after a failed wait it
    // finishes on its own.
    on_stdout = [log = *run.progress_log, on_progress = std::move(run.on_progress)](script::LineReader& lines) {
      return read_progress_lines(lines, on_progress, log);
    };
  }
  script::ScriptRun script_run{
      .child = {.program = std::move(run.program), .args = std::move(run.args), .env = std::move(run.env)},
      .on_stdout = std::move(on_stdout),
      .on_stderr = [](script::LineReader& lines) { return common::lossy_utf8(lines.rest()); }};
  auto outcome = script::run_script(std::move(script_run), {.start = texts.start, .wait = texts.wait});
  if (!outcome) return common::fail(outcome.error());
  if (!outcome->status.success()) {
    return common::fail(fmt::format(fmt::runtime(texts.failed), outcome->stderr_text), "script");
  }
  return outcome;
}

}  // namespace velmora::app::tools::transfer
