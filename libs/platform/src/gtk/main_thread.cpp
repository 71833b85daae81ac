/*
 * Compares callers with one atomic thread id; work from other threads travels as a heap copy
 * through a one-shot source on the default main context.
 */
#include "main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace platform::shell::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  const std::thread::id main = g_main_thread.load();
  if (main == std::thread::id{}) return g_main_context_is_owner(g_main_context_default()) != FALSE;
  return main == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, where posted work would wait behind redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference; destroy frees the function when the source goes.
  g_source_unref(source);
}

}  // namespace platform::shell::gtk
