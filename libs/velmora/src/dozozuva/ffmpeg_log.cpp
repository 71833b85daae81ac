/*
 * Turns FFmpeg's printf-style log callback into whole lines for the application log. write maps
 * the level, names the target and drops filtered messages, then collects text per thread until a
 * line end arrives and emits the line.
 */
#include "ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/log.h"

namespace velmora::dozozuva {

namespace {

// Lower FFmpeg numbers are more severe, so the tests run upwards and the first match wins: fatal
// (8) lands in Error, verbose (40) in Debug.
common::log::Level level_of(int level) {
  if (level <= AV_LOG_ERROR) return common::log::Level::Error;
  if (level <= AV_LOG_WARNING) return common::log::Level::Warn;
  if (level <= AV_LOG_INFO) return common::log::Level::Info;
  if (level <= AV_LOG_DEBUG) return common::log::Level::Debug;
  return common::log::Level::Trace;
}

std::string target_of(void* context) {
  if (context == nullptr) return "ffmpeg";
  // An FFmpeg context struct begins with a pointer to its AVClass, hence the double pointer.
  const AVClass* cls = *static_cast<AVClass**>(context);
  if (cls == nullptr || cls->item_name == nullptr) return "ffmpeg";
  const char* name = cls->item_name(context);
  return name != nullptr && *name != '\0' ? std::string("ffmpeg::") + name : std::string("ffmpeg");
}

// A line may come in pieces: each thread keeps what has no line end yet.
thread_local std::string t_pending;

void write(void* context, int av_level, const char* format, va_list args) {
  const auto level = level_of(av_level);
  const std::string target = target_of(context);
  if (!common::log::enabled(level, target)) return;  // filtered before any formatting
  char buf[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return;
  // vsnprintf returns the length of the uncut text, so a result of 1500 is held to the 1023
  // characters really in buf.
  t_pending.append(buf, static_cast<size_t>(std::min<int>(n, static_cast<int>(sizeof buf) - 1)));
  if (t_pending.empty() || t_pending.back() != '\n') return;
  while (!t_pending.empty() && (t_pending.back() == '\n' || t_pending.back() == '\r')) t_pending.pop_back();
  // Level and target are those of the piece that ended the line.
  if (!t_pending.empty()) common::log::emit(level, target, t_pending);
  t_pending.clear();
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(write); });
}

}  // namespace velmora::dozozuva
