/*
 * Dispatches a call by its Run kind: a Sync body runs before invoke returns, the others are queued
 * on the runtime. The body, wrapped by Router::add, sends the reply.
 */
#include "lib/router.h"

namespace velmora::app {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool Router::invoke(Call call, std::shared_ptr<AppHandle> app) {
  auto it = table_.find(call.name);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  if (entry.run == Run::Sync) {
    Context ctx{state_, std::move(app), runtime_};
    entry.body(ctx, call);
    return true;
  }
  // Task, Blocking and Local: the call moves into the task; we return before it runs.
  auto task = [this, body = entry.body, app = std::move(app), call = std::move(call)]() mutable {
    Context ctx{state_, std::move(app), runtime_};
    body(ctx, call);
  };
  switch (entry.run) {
    case Run::Blocking:
      runtime_.spawn_blocking(std::move(task));
      break;
    case Run::Local:
      runtime_.spawn_local(std::move(task));
      break;
    // Only Run::Task arrives here; Sync has already returned above.
    default:
      runtime_.spawn(std::move(task));
      break;
  }
  return true;
}

}  // namespace velmora::app
