#pragma once
// How long one call to a service may take, whole: every exchange the call
// makes (a 401, the token renewal and the repeated request together) ends by
// the call's deadline, and the text the user reads then says which one ended
// it. One row per kind of call:
//
//   default            60 s   API requests, account commands
//                             "the request did not finish within 60 seconds"
//   upload completion  600 s  finishing an upload (single or multipart), which a
//                             storage back end may take minutes to assemble
//                             "finishing the upload took longer than 600 seconds;
//                             the server may still finish it, so check the file
//                             list before uploading again"
//   token              30 s   the sign-in code exchange, the token renewal, the
//                             model download token
//                             "the token request did not finish within 30 seconds"
//   manifest           30 s   the update manifest
//                             "the manifest did not arrive within 30 seconds"
//
// An error ended by a deadline reads "{text} ({address})" (the address
// without its query). A client's own seconds per kind are
// common::http::ClientOptions::deadlines (tests shorten them). Downloads
// (Client::stream) have no deadline of this kind: only the minimum rate.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace common::http {

enum class CallKind { Default, UploadCompletion, Token, Manifest };

struct CallDeadlineRow {
  CallKind kind;
  std::string_view name;         // the kind in words, as the README's table names it
  std::chrono::seconds seconds;  // unless the client is given others
  std::string_view text;         // what the user reads; "{}" is the seconds
};

inline constexpr std::array<CallDeadlineRow, 4> kCallDeadlines{{
    {CallKind::Default, "default", std::chrono::seconds(60), "the request did not finish within {} seconds"},
    {CallKind::UploadCompletion, "upload completion", std::chrono::seconds(600),
     "finishing the upload took longer than {} seconds; the server may still finish it, so check the file list "
     "before uploading again"},
    {CallKind::Token, "token", std::chrono::seconds(30), "the token request did not finish within {} seconds"},
    {CallKind::Manifest, "manifest", std::chrono::seconds(30), "the manifest did not arrive within {} seconds"},
}};

static_assert(kCallDeadlines[0].kind == CallKind::Default && kCallDeadlines[1].kind == CallKind::UploadCompletion &&
              kCallDeadlines[2].kind == CallKind::Token && kCallDeadlines[3].kind == CallKind::Manifest);

const CallDeadlineRow& call_deadline_row(CallKind kind);

// The seconds a client gives each kind of call.
struct CallDeadlines {
  std::chrono::seconds normal = kCallDeadlines[0].seconds;  // CallKind::Default
  std::chrono::seconds upload_completion = kCallDeadlines[1].seconds;
  std::chrono::seconds token = kCallDeadlines[2].seconds;
  std::chrono::seconds manifest = kCallDeadlines[3].seconds;

  std::chrono::seconds of(CallKind kind) const;
};

// The end of one whole call and the text it ends with. A copy handed to each
// exchange of the call keeps them all within it.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(CallKind kind, std::chrono::seconds budget, Clock::time_point start = Clock::now());

  CallKind kind() const { return kind_; }
  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // The row's text with this deadline's seconds ("the request did not finish within 60 seconds").
  std::string text() const;
  // The one that ends first: a step inside a call (a token renewal) never outlasts the call.
  const Deadline& sooner(const Deadline& other) const { return other.at_ < at_ ? other : *this; }

 private:
  CallKind kind_;
  std::chrono::seconds budget_;
  Clock::time_point at_;
};

}  // namespace common::http
