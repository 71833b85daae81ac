/*
 * Sends GLib's structured log messages into the program's own log. route_glib_log installs write
 * as GLib's writer; write picks the domain and the message out of the fields, maps the level and
 * emits the result under a "glib" target.
 */
#include "platform/log/glib_log.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"

namespace platform::log {

namespace {

// The flags can carry extra bits, such as the fatal one, so bits are tested instead of comparing
// values. The most severe level is tested first and wins if several are set.
common::log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return common::log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return common::log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return common::log::Level::Info;
  return common::log::Level::Debug;
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  // These are views into GLib's fields, valid only during this call.
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length != -1 && key != "GLIB_DOMAIN" && key != "MESSAGE") continue;  // binary fields
    const auto* text = static_cast<const char*>(fields[i].value);
    if (text == nullptr) continue;
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") {
      // A length of -1 marks a null-terminated string; otherwise the length counts the bytes, and
      // the text need not end in a null.
      message =
          fields[i].length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(fields[i].length));
    }
  }
  // The domain "Gtk" gives the target "glib::Gtk"; without a domain it is plain "glib".
  const std::string target = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
  const auto level = level_of(flags);
  if (common::log::enabled(level, target)) common::log::emit(level, target, message);
  // Handled either way: GLib writes nothing of its own (a fatal message still aborts).
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(write, nullptr, nullptr); });
}

}  // namespace platform::log
