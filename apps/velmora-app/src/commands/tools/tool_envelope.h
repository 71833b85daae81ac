#pragma once
// The reply of the tool commands: {"success", "data", "error"} in this key
// order. Every failure of a tool command travels in "error"; the command
// itself answers.

#include <string>

#include "common/json.h"

namespace velmora::app::commands::tools {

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

}  // namespace velmora::app::commands::tools
