// The hand-over of a launch to the running instance: wait (with a deadline)
// for the instance's name on the session bus, then let a remote GApplication
// of the same id pass the addresses on, as GtkApplication's own second
// launches do, without initialising GTK.

#include "platform/shell/hand_over.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <vector>

#include "platform/shell/deep_link.h"

namespace platform::shell {

namespace {

struct NameWatch {
  GMainLoop* loop = nullptr;
  bool owned = false;
  bool give_up_when_vanished = false;
};

// Whether `name` has an owner on `bus`, waiting up to `wait` for one to appear.
bool wait_for_owner(GDBusConnection* bus, const std::string& name, std::chrono::milliseconds wait) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  NameWatch watch{.loop = g_main_loop_new(context, FALSE), .give_up_when_vanished = wait.count() <= 0};
  guint id = g_bus_watch_name_on_connection(
      bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* w = static_cast<NameWatch*>(data);
        w->owned = true;
        g_main_loop_quit(w->loop);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<NameWatch*>(data);
        w->owned = false;
        if (w->give_up_when_vanished) g_main_loop_quit(w->loop);
      },
      &watch, nullptr);
  // With no wait the first answer decides; the deadline then only guards the bus.
  const auto limit = watch.give_up_when_vanished ? std::chrono::milliseconds(25'000) : wait;
  GSource* deadline = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      deadline,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<NameWatch*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &watch, nullptr);
  g_source_attach(deadline, context);
  g_main_loop_run(watch.loop);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_bus_unwatch_name(id);
  // Let the watch's pending callbacks run out before the state goes away.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(watch.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return watch.owned;
}

}  // namespace

common::Result<bool> hand_over(const HandOverOptions& options, int argc, char** argv) {
  if (!g_application_id_is_valid(options.application_id.c_str())) {
    return common::fail(fmt::format("not an application id: '{}'", options.application_id));
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;  // no session bus: nobody to hand over to
  }
  const bool owned = wait_for_owner(bus, options.application_id, options.wait);
  g_object_unref(bus);
  if (!owned) return false;

  GApplication* app = g_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  if (!g_application_register(app, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    g_object_unref(app);
    return common::fail(fmt::format("cannot reach the running instance: {}", message));
  }
  if (!g_application_get_is_remote(app)) {
    // The instance ended in between: this launch holds the name now. Let go of
    // it at once, so the caller's own window can take it.
    g_object_unref(app);
    return false;
  }
  // Only addresses of our scheme go over: GApplication would take any other
  // argument for a file to open.
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (is_deep_link(argv[i], options.url_scheme)) args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  const int status = g_application_run(app, static_cast<int>(args.size() - 1), args.data());
  g_object_unref(app);
  if (status != 0) return common::fail(fmt::format("the running instance did not take the launch (status {})", status));
  return true;
}

}  // namespace platform::shell
