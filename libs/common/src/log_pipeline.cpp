/*
 * Assembles a pipeline from its options and passes each event that clears the filter to the
 * console, the daily file or both. Everything that can fail is done in create, which returns an
 * error instead of a half-built pipeline. Afterwards emit formats on the calling thread and writes
 * the console line itself, while file lines go to the writer's queue. The remaining methods report
 * on the pipeline or forward to the writer, and cope with there being none.
 */
#include <cstdlib>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "log_format.h"
#include "log_writer.h"

namespace common::log {

namespace fs = std::filesystem;

struct Pipeline::Impl {
  Filter filter;
  // Null means no console output.
  std::FILE* console = nullptr;
  bool colour = true;
  fs::path dir;
  Clock clock;
  // Null when the options ask for no file; each use checks for that.
  std::unique_ptr<detail::FileWriter> writer;
};

common::Result<std::unique_ptr<Pipeline>> Pipeline::create(PipelineOptions options) {
  try {
    auto filter = Filter::parse(options.filter);
    if (!filter) return common::fail(filter.error());
    auto impl = std::make_unique<Impl>();
    impl->filter = std::move(*filter);
    impl->console = options.console;
    impl->colour = detail::colour_from_no_color(std::getenv("NO_COLOR"));
    // An empty clock is replaced by the system clock, so later calls need no check.
    impl->clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); });

    // Without a file the folder stays an empty path and no thread is started.
    if (!options.file) return std::unique_ptr<Pipeline>(new Pipeline(std::move(impl)));

    // A relative folder (no home known) is fixed against the working folder now.
    std::error_code ec;
    fs::path dir = options.log_dir.value_or(common::paths::log_dir());
    fs::path absolute = fs::absolute(dir, ec).lexically_normal();
    // When the path cannot be made absolute, the folder is used as given.
    impl->dir = ec ? dir : absolute;

    // Folders are made with mode 0777 before the umask; a failure here shows
    // up (or not) when the file is opened.
    fs::create_directories(impl->dir, ec);

    // The first file is opened here, before the thread exists, so a failure reaches the caller of
    // create.
    auto file = detail::DailyFile::open(impl->dir, std::string(kFilePrefix), impl->clock());
    if (!file) return common::fail(file.error());
    // The writer gets its own copy of the clock. A supplied clock is therefore called on the
    // writer thread as well as on logging threads.
    impl->writer = std::make_unique<detail::FileWriter>(std::move(*file), impl->clock, options.queue_capacity);
    if (auto started = impl->writer->start(); !started) return common::fail(started.error());
    return std::unique_ptr<Pipeline>(new Pipeline(std::move(impl)));
  } catch (const std::exception& e) {
    return common::fail(fmt::format("{}: {}", kFileAppenderFailed, e.what()), "io");
  }
}

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pipeline::~Pipeline() = default;

bool Pipeline::enabled(Level level, std::string_view target) const { return impl_->filter.allows(level, target); }

void Pipeline::emit(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  try {
    // One reading serves both outputs, so console and file show the same timestamp.
    const auto now = impl_->clock();
    const auto& spans = detail::active_spans();
    const std::span<const Field> field_span(fields.begin(), fields.size());
    // The file line never carries colour codes; the coloured form is built separately, and only
    // for a console that wants it.
    std::string plain = detail::format_line(false, now, level, spans, target, message, field_span);
    if (impl_->console != nullptr) {
      if (impl_->colour) {
        detail::write_console(impl_->console,
                              detail::format_line(true, now, level, spans, target, message, field_span));
      } else {
        detail::write_console(impl_->console, plain);
      }
    }
    // Comes last because the line is moved away, and the console branch may still need it. A full
    // queue drops the line without holding up the caller.
    if (impl_->writer) impl_->writer->offer(std::move(plain));
  } catch (...) {
    // Logging never fails for the caller.
  }
}

bool Pipeline::console_colour() const { return impl_->colour; }

const fs::path& Pipeline::log_dir() const { return impl_->dir; }

size_t Pipeline::dropped_lines() const { return impl_->writer ? impl_->writer->dropped() : 0; }

void Pipeline::flush() {
  if (impl_->writer) impl_->writer->flush();
}

void Pipeline::stall_writer(bool stalled) {
  if (impl_->writer) impl_->writer->set_stalled(stalled);
}

}  // namespace common::log
