#pragma once
// The validator of a download's part file: the ETag (else Last-Modified) of
// the reply whose bytes the part file holds, and the file's size as that reply
// named it, kept in "{part}.validator" beside the part file. A request for the
// rest of the part sends it as If-Range, whether it comes from the same
// transfer, a later job, or after a cancel or a restart; a part file without
// it cannot be tied to a version of the file and is started over.
//
// Every road that writes a part file (the download manager's fetch, the
// direct model download) removes the validator before it writes the part's
// first byte, while it holds the destination's lock (common::DestinationLock);
// the fetch writes the new one next, and removes it again once the part is
// renamed into place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace common {

struct PartValidator {
  std::string validator;               // never empty, no line breaks
  std::optional<std::uint64_t> total;  // bytes; unknown when the reply named no size

  bool operator==(const PartValidator&) const = default;
};

// "{part}.validator" ("model.quib.part" -> "model.quib.part.validator").
std::filesystem::path part_validator_path(const std::filesystem::path& part);

// The validator of `part`; nothing when its file is missing, is not a regular
// file, or does not hold exactly what write_part_validator writes.
std::optional<PartValidator> read_part_validator(const std::filesystem::path& part);

// Replaces the validator of `part` in one step: written to
// "{part}.validator.tmp", flushed to the disk, renamed over the old one. The
// text is the validator on the first line and the total in decimal (or
// nothing) on the second. Errors: kind "invalid" for an empty validator or
// one with a line break; kind "io" with the system's description.
Result<void> write_part_validator(const std::filesystem::path& part, const PartValidator& value);

// Removes the validator of `part` (and a temporary left by a write that never
// finished). A missing file is no error; else kind "io" with the system's
// description.
Result<void> remove_part_validator(const std::filesystem::path& part);

}  // namespace common
