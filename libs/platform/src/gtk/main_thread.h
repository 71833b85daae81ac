#pragma once
// The shell's main thread: the one thread that calls into GTK, WebKit and
// JavaScriptCore. Other threads hand their work over to it.

#include <functional>

namespace platform::shell::gtk {

// Marks the calling thread as the main thread; the shell's run does this first.
void mark_main_thread();

// True on the marked main thread (unmarked: on the owner of the default main context).
bool on_main_thread();

// Runs `fn` on the main thread: at once when called there, else from the
// default main context's loop. Never on the calling thread otherwise, even
// while the main thread is outside the loop (before it starts, after it
// ended): `g_main_context_invoke` would then run `fn` on the caller.
void post_to_main(std::function<void()> fn);

}  // namespace platform::shell::gtk
