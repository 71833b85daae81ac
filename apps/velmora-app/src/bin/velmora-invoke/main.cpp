// velmora-invoke: the application's state and command router without a
// window. Reads one JSON request a line on standard input,
//   {"cmd": NAME, "args": {...}}            (an optional "id" is echoed back)
// and writes one JSON line per reply, {"ok": VALUE} or {"err": TEXT}, and one
// per event sent to the window, {"event": NAME, "payload": VALUE}, on standard
// output. A request without an "id" runs on its own: the next line is read
// once its reply is out. A request with an "id" does not hold up the lines
// after it (a cancel can reach a running separation, say); its reply carries
// the id and may come after later replies. At the end of the input the
// program waits for every reply. Log lines go to standard error. A line
// nested deeper than common::json::kMaxDepth (128 levels of arrays and
// objects) is refused with "invalid request line: JSON nested deeper than 128
// levels" and the program reads on.
//
// VELMORA_MODEL_SIZES names a JSON file with the sizes of small models of the
// in-process engines (tests, local stand-ins; see ModelSizes in
// tools/tessel/pipeline.h), as for the desktop program.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "common/openmp_wait.h"
#include "compose/startup.h"
#include "lib/router.h"
#include "lib/stop.h"
#include "platform/log/glib_log.h"
#include "tools/tessel/pipeline.h"

// The engines' workers get their waiting before any library starts (the
// program may start itself again then).
COMMON_OPENMP_WAIT_AT_LOAD;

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
  common::Result<void> open_devtools(std::string_view) override { return common::fail("Main window not found"); }
};

}  // namespace

int main() {
  auto logging = common::log::install({.console = stderr});
  if (!logging) velmora::app::stop(logging.error().message);
  platform::log::route_glib_log();  // libsecret speaks through GLib

  auto model_sizes = velmora::app::tools::tessel::model_sizes_from_environment();
  if (!model_sizes) velmora::app::stop(model_sizes.error().message);

  // Replies still to come (declared first: they outlive the application's threads).
  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  std::size_t pending = 0;

  auto app = velmora::app::compose::Application::create();
  if (!app) velmora::app::stop(app.error().message);
  (*app)->state().test_model_sizes = std::move(*model_sizes);
  auto handle = std::make_shared<StdoutHandle>();
  (*app)->setup(handle);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = common::json::parse(line);
    if (!parsed && parsed.error().kind == common::json::kTooDeep) {
      write_line(Json{{"err", "invalid request line: " + parsed.error().message}});
      continue;
    }
    Json request = parsed ? std::move(*parsed) : Json();
    Json id;
    if (request.is_object() && request.contains("id")) id = request["id"];
    auto answer = [id](Json reply) {
      if (!id.is_null()) reply["id"] = id;
      write_line(reply);
    };
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      answer(Json{{"err", "invalid request line: expected {\"cmd\": NAME, \"args\": {...}}"}});
      continue;
    }

    // Set when this request's reply is out.
    auto done = std::make_shared<bool>(false);
    velmora::app::Call call;
    call.name = request["cmd"].get<std::string>();
    call.args = request.contains("args") ? request["args"] : Json::object();
    call.reply = [answer, done, &pending_mutex, &pending_cv, &pending](velmora::app::Reply reply) {
      if (reply) {
        answer(Json{{"ok", std::move(*reply)}});
      } else {
        answer(Json{{"err", std::move(reply.error())}});
      }
      std::lock_guard lock(pending_mutex);
      *done = true;
      --pending;
      pending_cv.notify_all();
    };
    std::string name = call.name;
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    if (!(*app)->router().invoke(std::move(call), handle)) {
      {
        std::lock_guard lock(pending_mutex);
        --pending;
      }
      answer(Json{{"err", velmora::app::command_not_found(name)}});
      continue;
    }
    if (!id.is_null()) continue;
    std::unique_lock lock(pending_mutex);
    pending_cv.wait(lock, [&] { return *done; });
  }
  std::unique_lock lock(pending_mutex);
  pending_cv.wait(lock, [&] { return pending == 0; });
  return 0;
}
