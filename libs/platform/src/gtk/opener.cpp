/*
 * Hands an address to the default application and then watches the process that was started.
 * launch_default_for_uri picks the handler, launches it and puts a Watch on the heap with two
 * main-loop sources: a child watch and a timer. Whichever fires first reports the outcome through
 * on_outcome, which therefore runs at most once per launch. The Watch lives until the child exits,
 * even long after the timer, because the child still has to be reaped; finish is the one place
 * that deletes it.
 */
#include "opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <memory>

#include "common/log.h"

namespace platform::shell::gtk {

namespace {
constexpr std::string_view kTarget = "platform::shell::opener";

struct Watch {
  LaunchOutcome outcome;
  std::string what;
  std::string shown;  // the address as logged: scheme and host, or the folder
  LaunchWatchFn on_outcome;
  guint exit_source = 0;
  guint deadline_source = 0;
};

// What the log may say about an address: no query, no fragment (they may carry codes).
std::string loggable(const std::string& uri) {
  // The earlier of the two marks wins: "app:open?x=1#y" is logged as "app:open".
  const auto cut = uri.find_first_of("?#");
  return cut == std::string::npos ? uri : uri.substr(0, cut);
}

// Runs once the child is gone. A timer still pending must be removed before the delete, or it
// would fire with a freed Watch. After the deadline its id is 0 and on_outcome is empty, so
// nothing is removed or reported twice.
void finish(Watch* w) {
  if (w->deadline_source != 0) g_source_remove(w->deadline_source);
  if (w->on_outcome) w->on_outcome(w->outcome);
  delete w;
}

void on_child_exit(GPid pid, gint wait_status, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  g_spawn_close_pid(pid);
  w->exit_source = 0;
  // A program ended by signal 9 gives 128 + 9 = 137, the way a shell reports it.
  const int status = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
                     : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                                : 0;
  w->outcome.exit_status = status;
  // A nonzero deadline_source means the watch period still runs; an error exit after it is not
  // logged.
  if (w->deadline_source != 0 && status != 0) {
    common::log::warn(kTarget, fmt::format("the {} did not open: its application ended with an error", w->what),
                      {common::log::field("app", w->outcome.app), common::log::field("exit_status", status),
                       common::log::field("target", w->shown)});
  }
  finish(w);
}

gboolean on_watch_deadline(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // Returning G_SOURCE_REMOVE destroys this timer, so the id is cleared first; finish would
  // otherwise try to remove a source that no longer exists.
  w->deadline_source = 0;
  // Still running: it is showing the address. The exit handler stays to reap it.
  if (w->on_outcome) {
    w->on_outcome(w->outcome);
    w->on_outcome = nullptr;
  }
  return G_SOURCE_REMOVE;
}

void on_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

}  // namespace

std::expected<void, std::string> launch_default_for_uri(const std::string& uri, const LaunchParams& params) {
  const std::string shown = loggable(uri);
  std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(uri.c_str()), &g_free);
  GAppInfo* app = nullptr;
  // A file address is asked about through the file itself, so the handler depends on its type;
  // other addresses go by scheme alone. An address without a scheme leaves app null and ends in
  // the error below.
  if (scheme && std::string_view(scheme.get()) == "file") {
    GFile* file = g_file_new_for_uri(uri.c_str());
    app = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  } else if (scheme) {
    app = g_app_info_get_default_for_uri_scheme(scheme.get());
  }
  if (app == nullptr) {
    std::string error = fmt::format("no application is registered to open this {}", params.what);
    common::log::warn(kTarget, fmt::format("the {} cannot be opened", params.what),
                      {common::log::field("reason", error), common::log::field("target", shown)});
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app_ref(app, &g_object_unref);
  const std::string name = g_app_info_get_display_name(app) ? g_app_info_get_display_name(app) : "";

  GError* error = nullptr;
  // This branch gets no process id, so nothing is watched and on_outcome does not run.
  if (!G_IS_DESKTOP_APP_INFO(app)) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    if (g_app_info_launch_uris(app, &uris, nullptr, &error)) return {};
  } else {
    GPid pid = 0;
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    // DO_NOT_REAP_CHILD leaves the exit status for the child watch, which cannot work without it.
    // on_pid runs during this call, so pid can be read right after it.
    if (g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app), &uris, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, on_pid, &pid,
            &error)) {
      if (pid > 0) {
        // The texts are copied because the Watch outlives this call, while params.what is only a
        // view.
        auto* w = new Watch{.outcome = {.app = name, .exit_status = std::nullopt},
                            .what = std::string(params.what),
                            .shown = shown,
                            .on_outcome = params.on_outcome};
        // At least 1 ms: a negative duration cast to guint would turn into a huge interval.
        w->deadline_source =
            g_timeout_add(static_cast<guint>(std::max<long long>(params.watch.count(), 1)), on_watch_deadline, w);
        w->exit_source = g_child_watch_add(pid, on_child_exit, w);
      }
      return {};
    }
  }
  std::string reason = fmt::format("{} could not be started: {}", name, error ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  common::log::warn(kTarget, fmt::format("the {} cannot be opened", params.what),
                    {common::log::field("reason", reason), common::log::field("target", shown)});
  return std::unexpected(std::move(reason));
}

std::string launch_failure_reason(const LaunchOutcome& outcome, bool running_as_root) {
  const std::string app = outcome.app.empty() ? std::string("The program") : outcome.app;
  std::string reason =
      fmt::format("{} closed right after it started (exit status {}).", app, outcome.exit_status.value_or(0));
  if (running_as_root) reason += " You are running as the root user, and many browsers refuse to run as root.";
  return reason;
}

}  // namespace platform::shell::gtk
