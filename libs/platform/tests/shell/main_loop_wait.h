#pragma once
// Runs the default main context until a condition holds or a deadline passes.

#include <glib.h>

#include <functional>

namespace shell_test {

// Iterates the default main context until `done()` is true; false when
// `seconds` passed first.
inline bool iterate_until(const std::function<bool()>& done, guint seconds = 60) {
  bool timed_out = false;
  const guint deadline = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(deadline);
  return !timed_out;
}

}  // namespace shell_test
