/*
 * Gets the database key from the system keychain and creates it on first use. get_or_create_db_key
 * looks the key up, generates one if there is none, looks again and only then stores it. A key is
 * returned only if it came from the keychain or was stored there successfully. Copies that are
 * given up on the way are overwritten.
 */
#include "ovri/redarudivez/sqlite/keychain.h"

#include <sodium.h>

#include <array>
#include <mutex>

#include "common/log.h"
#include "ovri/redarudivez/sqlite/storage_error.h"

namespace ovri::redarudivez::sqlite {

namespace {

constexpr std::string_view kTarget = "ovri::redarudivez::sqlite::keychain";

common::Error keychain_error(std::string message) { return storage_error(StorageErrorKind::Keychain, message); }

// Turns 32 random bytes into 64 hexadecimal characters and wipes the raw bytes; the pool later
// passes this text to SQLCipher as the passphrase.
std::string generate_key() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace

std::string db_key_account() { return std::string(kKeychainAccountPrefix) + ":" + std::string(kDbKeyName); }

common::Result<std::string> get_or_create_db_key(platform::Keychain& keychain, std::string_view service) {
  // Threads of this process take turns here, so two first calls cannot each generate a key. Other
  // processes are not held back by it, hence the second lookup.
  static std::mutex creation;
  std::lock_guard lock(creation);

  auto existing = keychain.lookup(service, db_key_account());
  // A failed lookup is kept apart from a missing item: generating a key after a read error could
  // replace one that a database already depends on.
  if (!existing) {
    return common::fail(keychain_error("failed to read secret '" + std::string(kDbKeyName) +
                                       "' from keychain: " + existing.error().message));
  }
  if (*existing) {
    common::log::debug(kTarget, "retrieved existing DB encryption key from keychain",
                       {common::log::field("service", service)});
    return std::move(**existing);
  }

  common::log::info(kTarget, "generating new DB encryption key", {common::log::field("service", service)});
  std::string key = generate_key();

  // Look once more right before writing: another process may have created the
  // item meanwhile, and replacing it would lock that database out for good.
  auto again = keychain.lookup(service, db_key_account());
  if (!again) {
    sodium_memzero(key.data(), key.size());
    return common::fail(keychain_error("failed to read secret '" + std::string(kDbKeyName) +
                                       "' from keychain: " + again.error().message));
  }
  if (*again) {
    sodium_memzero(key.data(), key.size());
    common::log::debug(kTarget, "retrieved existing DB encryption key from keychain",
                       {common::log::field("service", service)});
    return std::move(**again);
  }

  auto stored = keychain.store(service, db_key_account(), key);
  // A key that was not stored must not be used, since a database encrypted with it could not be
  // opened on the next start.
  if (!stored) {
    sodium_memzero(key.data(), key.size());
    return common::fail(keychain_error("failed to store secret '" + std::string(kDbKeyName) +
                                       "' in keychain: " + stored.error().message));
  }
  common::log::debug(kTarget, "stored new DB encryption key in keychain", {common::log::field("service", service)});
  return key;
}

}  // namespace ovri::redarudivez::sqlite
