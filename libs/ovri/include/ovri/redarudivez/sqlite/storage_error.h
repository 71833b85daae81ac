#pragma once
// The store's error value: a kind and a message, shown as the kind's prefix
// followed by the message ("Keychain error: failed to read secret ...").

#include <string>
#include <string_view>

#include "common/result.h"

namespace ovri::redarudivez::sqlite {

enum class StorageErrorKind { SqlitePool, SqliteQuery, Keychain, Migration, Io };

// The kind's machine-readable name, used as common::Error::kind.
std::string_view kind_name(StorageErrorKind kind);

// The display prefix: "SQLite pool error: ", "SQLite query error: ",
// "Keychain error: ", "Migration error: ", "I/O error: ".
std::string_view kind_prefix(StorageErrorKind kind);

// An error of this kind whose display text is the prefix and the message.
common::Error storage_error(StorageErrorKind kind, std::string_view message);

}  // namespace ovri::redarudivez::sqlite
