// velmora-invoke: the application's state and command router without a
// window. Reads one JSON request a line on standard input,
//   {"cmd": NAME, "args": {...}}            (an optional "id" is echoed back)
// and writes one JSON line per reply, {"ok": VALUE} or {"err": TEXT}, and one
// per event sent to the window, {"event": NAME, "payload": VALUE}, on standard
// output. Requests run one after another: the next line is read once the
// previous reply is out. Log lines go to standard error.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "lib/router.h"
#include "lib/startup.h"
#include "platform/log/glib_log.h"

namespace {

using velmora::app::Json;

std::mutex g_out_mutex;

void write_line(const Json& line) {
  std::lock_guard lock(g_out_mutex);
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutHandle final : public velmora::app::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    write_line(Json{{"event", event}, {"payload", payload}});
  }
  common::Result<void> open_devtools(std::string_view) override {
    return common::fail("Main window not found");
  }
};

}  // namespace

int main() {
  auto logging = common::log::install({.console = stderr});
  if (!logging) velmora::app::stop(logging.error().message);
  platform::log::route_glib_log();  // libsecret speaks through GLib

  auto app = velmora::app::Application::create();
  if (!app) velmora::app::stop(app.error().message);
  auto handle = std::make_shared<StdoutHandle>();
  (*app)->setup(handle);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    Json id;
    if (request.is_object() && request.contains("id")) id = request["id"];
    auto answer = [&id](Json reply) {
      if (!id.is_null()) reply["id"] = id;
      write_line(reply);
    };
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      answer(Json{{"err", "invalid request line: expected {\"cmd\": NAME, \"args\": {...}}"}});
      continue;
    }

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    velmora::app::Call call;
    call.name = request["cmd"].get<std::string>();
    call.args = request.contains("args") ? request["args"] : Json::object();
    call.reply = [&](velmora::app::Reply reply) {
      if (reply) {
        answer(Json{{"ok", std::move(*reply)}});
      } else {
        answer(Json{{"err", std::move(reply.error())}});
      }
      std::lock_guard lock(done_mutex);
      done = true;
      done_cv.notify_all();
    };
    std::string name = call.name;
    if (!(*app)->router().invoke(std::move(call), handle)) {
      answer(Json{{"err", velmora::app::command_not_found(name)}});
      continue;
    }
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
  }
  return 0;
}
