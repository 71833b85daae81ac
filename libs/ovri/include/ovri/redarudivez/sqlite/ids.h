#pragma once
// Identifiers the store makes (site id, migration record ids, drive ids):
// version 7 UUIDs, time-ordered, in the 36-character lower-case form.

#include <string>
#include <string_view>

namespace ovri::redarudivez::sqlite {

// A new version 7 UUID: 48-bit Unix milliseconds, a 12-bit counter that keeps
// ids of the same millisecond in the order they were made, random bits.
std::string new_uuid_v7();

// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

}  // namespace ovri::redarudivez::sqlite
