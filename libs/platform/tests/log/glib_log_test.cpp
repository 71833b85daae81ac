// GLib's messages in the application's log: through the pipeline's filter,
// with the target "glib::{domain}".
#include "platform/log/glib_log.h"

#include <glib.h>

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace {

TEST(GlibLog, MessagesPassTheApplicationsFilterWithTheirDomain) {
  test_support::LogCapture log;
  platform::log::route_glib_log();
  platform::log::route_glib_log();  // a second call changes nothing

  struct Row {
    const char* name;
    const char* domain;  // nullptr: none
    GLogLevelFlags level;
    const char* message;
    std::string line;  // what the log shows after the time stamp; "" when filtered out
  };
  const Row rows[] = {
      {"a warning of a library", "WebKit", G_LOG_LEVEL_WARNING, "web process crashed",
       " WARN glib::WebKit: web process crashed"},
      {"a critical", "libsecret", G_LOG_LEVEL_CRITICAL, "secret_service_get: assertion failed",
       "ERROR glib::libsecret: secret_service_get: assertion failed"},
      {"no domain", nullptr, G_LOG_LEVEL_WARNING, "plain", " WARN glib: plain"},
      {"info below the filter", "Gtk", G_LOG_LEVEL_INFO, "theme parsed", ""},
      {"debug below the filter", "GLib-GIO", G_LOG_LEVEL_DEBUG, "debug noise", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t mark = log.text().size();
    g_log(row.domain, row.level, "%s", row.message);
    EXPECT_EQ(log.lines_since(mark), row.line.empty() ? "" : row.line + "\n");
  }
}

}  // namespace
