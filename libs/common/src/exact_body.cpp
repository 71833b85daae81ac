/*
 * Settles a body's size: a Content-Length counts but must equal any expected size, else the
 * expected size counts; with neither, a body ended by the close is refused.
 */
#include "common/exact_body.h"

#include <fmt/format.h>

namespace common::http {

BodyEnd body_end(std::optional<std::uint64_t> content_length, bool ends_at_close,
                 std::optional<std::uint64_t> expected) {
  if (content_length) {
    if (expected && *expected != *content_length) {
      return {std::nullopt, fmt::format("Content-Length {} for a {}-byte file", *content_length, *expected)};
    }
    return {content_length, {}};
  }
  if (expected) return {expected, {}};
  if (ends_at_close) return {std::nullopt, "no Content-Length or chunked coding for a file of unknown size"};
  return {};
}

}  // namespace common::http
