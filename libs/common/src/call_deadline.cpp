/*
 * Maps a kind of call to its message row and its configured seconds, and builds the deadline whose
 * text puts the budget into that row's message.
 */
#include "common/call_deadline.h"

#include <fmt/format.h>

namespace common::http {

const CallDeadlineRow& call_deadline_row(CallKind kind) {
  for (const auto& row : kCallDeadlines) {
    if (row.kind == kind) return row;
  }
  // A kind without a row gets the first one, so the reference returned is valid.
  return kCallDeadlines[0];
}

std::chrono::seconds CallDeadlines::of(CallKind kind) const {
  switch (kind) {
    case CallKind::Default:
      return normal;
    case CallKind::UploadCompletion:
      return upload_completion;
    case CallKind::Token:
      return token;
    case CallKind::Manifest:
      return manifest;
  }
  return normal;
}

Deadline::Deadline(CallKind kind, std::chrono::seconds budget, Clock::time_point start)
    : kind_(kind), budget_(budget), at_(start + budget) {}

std::string Deadline::text() const { return fmt::format(fmt::runtime(call_deadline_row(kind_).text), budget_.count()); }

}  // namespace common::http
