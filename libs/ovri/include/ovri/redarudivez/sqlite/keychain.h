#pragma once
// The database passphrase in the system keychain: read it, or on the very
// first opening generate one and store it.
//
// Item: service = the application word ("tarnic"), account =
// "tarnic-local:tarnic-db-key", secret = 64 lower-case hex characters
// (32 random bytes). The passphrase never reaches a log line or a file of ours.

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/keychain/keychain.h"

namespace ovri::redarudivez::sqlite {

inline constexpr std::string_view kKeychainAccountPrefix = "tarnic-local";
inline constexpr std::string_view kDbKeyName = "tarnic-db-key";

// "tarnic-local:tarnic-db-key"
std::string db_key_account();

// The passphrase, or a Keychain StorageError. Calls are serialised within the
// process, and a new key is stored only after a second look finds no item, so
// overlapping first openings agree on one key.
common::Result<std::string> get_or_create_db_key(platform::Keychain& keychain, std::string_view service);

}  // namespace ovri::redarudivez::sqlite
