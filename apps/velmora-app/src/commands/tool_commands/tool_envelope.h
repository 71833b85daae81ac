#pragma once
// The reply of the tool commands: {"success", "data", "error"} in this key
// order. Every failure of a tool command travels in "error"; the command
// itself answers.

#include <exception>
#include <string>

#include "common/json.h"

namespace velmora::app::commands::tool_commands {

// {"success": true, "data": data, "error": null}
inline common::Json envelope_ok(common::Json data) {
  common::Json reply = common::Json::object();
  reply["success"] = true;
  reply["data"] = std::move(data);
  reply["error"] = nullptr;
  return reply;
}

// {"success": false, "data": null, "error": text}
inline common::Json envelope_error(std::string text) {
  common::Json reply = common::Json::object();
  reply["success"] = false;
  reply["data"] = nullptr;
  reply["error"] = std::move(text);
  return reply;
}

// The envelope of a tool's work (a result of a record or of JSON): its value
// as data, its error text as the error; an exception out of the work is the
// task's failure.
template <class Work>
common::Json envelope_from(Work&& work) {
  try {
    auto result = work();
    if (!result) return envelope_error(result.error().message);
    return envelope_ok(common::Json(std::move(*result)));
  } catch (const std::exception& e) {
    return envelope_error(std::string("Task failed: ") + e.what());
  } catch (...) {
    return envelope_error("Task failed: unknown error");
  }
}

}  // namespace velmora::app::commands::tool_commands
