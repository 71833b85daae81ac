#pragma once
// The command router: finds a command by its exact name, reads its declared
// arguments from the call's JSON object, and runs it at once (sync) or as a
// task on the asynchronous runtime. Unknown names are "not handled"; the shell
// answers those with "Command {} not found".

#include <fmt/format.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "common/type_traits.h"
#include "lib/app_handle.h"
#include "state/app_state.h"

namespace velmora::app {

using common::Json;

// A reply: the JSON value that resolves the call, or the error text that rejects it.
using Reply = std::expected<Json, std::string>;
using ReplyFn = std::function<void(Reply)>;

struct Call {
  std::string name;
  Json args = Json::object();
  ReplyFn reply;  // called exactly once
};

// Sync: at once, on the caller's thread. Task: on a worker of the runtime.
// Blocking: on the runtime's blocking pool, for bodies that wait on files,
// the database, the network, the keyring or other programs (a worker is
// never held by such a wait). Local: on the runtime's local lane, for bodies
// that wait only on this machine's own state (statements on the encrypted
// store, settings, in-memory state) and never on the network, a keyring
// prompt, a child process or a user's drive: they answer however many
// remote calls hang on the blocking pool.
enum class Run { Sync, Task, Blocking, Local };

// What a command body may reach besides its arguments.
struct Context {
  Managed& state;
  std::shared_ptr<AppHandle> app;  // the handle of the web view that sent the call
  common::Runtime& runtime;
};

// The shell's answer for a name the router did not handle.
std::string command_not_found(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {
// Reads one declared argument; the error is the whole rejection text.
template <class T>
std::expected<T, std::string> read_arg(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (common::is_optional_v<T>) {
      return T{};
    } else {
      return std::unexpected(
          invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    }
  }
  auto decoded = common::json::decode<T>(*value);
  if (!decoded) return std::unexpected(invalid_args(key, command, decoded.error().message));
  return std::move(*decoded);
}

template <class... Args, size_t... I>
std::expected<std::tuple<Args...>, std::string> read_args(const Json& args,
                                                          const std::array<std::string_view, sizeof...(Args)>& keys,
                                                          [[maybe_unused]] std::string_view command,
                                                          std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> slots;
  std::string error;
  // Declaration order; only the first failure is reported.
  bool ok = ([&] {
    auto r = read_arg<Args>(args, keys[I], command);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*r));
    return true;
  }() && ...);
  if (!ok) return std::unexpected(std::move(error));
  return std::tuple<Args...>(std::move(*std::get<I>(slots))...);
}
}  // namespace detail

// Converts a handler's result into a reply.
template <class T>
Reply to_reply(common::Result<T> r) {
  if (!r) return std::unexpected(r.error().message);
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

class Router {
 public:
  using Body = std::function<void(Context&, Call&)>;

  Router(Managed& state, common::Runtime& runtime) : state_(state), runtime_(runtime) {}

  // Registers a command with typed arguments read from the declared keys:
  //   router.add<std::string>("get_setting", Run::Blocking, {"key"},
  //                           [](Context& c, std::string key) -> Reply { ... });
  template <class... Args, class F>
  void add(std::string name, Run run, std::array<std::string_view, sizeof...(Args)> keys, F body) {
    std::string command = name;
    Body wrapped = [command, keys, body = std::move(body)](Context& ctx, Call& call) {
      auto args = detail::read_args<Args...>(call.args, keys, command, std::index_sequence_for<Args...>{});
      if (!args) {
        call.reply(std::unexpected(std::move(args.error())));
        return;
      }
      call.reply(std::apply([&](auto&&... a) -> Reply { return body(ctx, std::move(a)...); }, std::move(*args)));
    };
    table_[std::move(name)] = Entry{run, std::move(wrapped)};
  }

  // Handles one call. True when the name is known: the call has been answered
  // (sync) or a task that will answer it has been started. False when the
  // name is unknown: nothing has been sent and the call has been released.
  bool invoke(Call call, std::shared_ptr<AppHandle> app);

  bool has(std::string_view name) const { return table_.contains(std::string(name)); }
  Managed& state() { return state_; }
  common::Runtime& runtime() { return runtime_; }

 private:
  struct Entry {
    Run run;
    Body body;
  };
  Managed& state_;
  common::Runtime& runtime_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace velmora::app
