/*
 * Keeps secrets in a map in memory, keyed by service and account, and can be told to fail. Each
 * method holds the mutex for its whole run, so calls from several threads do not mix. An error set
 * through fail_lookup or fail_store is returned by every later lookup or store until it is
 * replaced or cleared.
 */
#include "platform/keychain/memory_keychain.h"
#include "common/utf8.h"

namespace platform {

common::Result<std::optional<std::string>> MemoryKeychain::lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (lookup_error_) return common::fail(*lookup_error_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  if (!common::is_valid_utf8(it->second)) return common::fail(keychain_not_utf8());
  return std::optional<std::string>{it->second};
}

common::Result<void> MemoryKeychain::store(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (store_error_) return common::fail(*store_error_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  // Counts successful calls, including those that replace a secret, so it can exceed item_count.
  ++stores_;
  return {};
}

// nullopt makes lookup work again; the stored items are not touched.
void MemoryKeychain::fail_lookup(std::optional<common::Error> error) {
  std::lock_guard lock(mutex_);
  lookup_error_ = std::move(error);
}

void MemoryKeychain::fail_store(std::optional<common::Error> error) {
  std::lock_guard lock(mutex_);
  store_error_ = std::move(error);
}

size_t MemoryKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

size_t MemoryKeychain::store_count() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

// Goes around store: it works even while fail_store is set and does not raise store_count.
void MemoryKeychain::put(std::string service, std::string account, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[{std::move(service), std::move(account)}] = std::move(secret);
}

}  // namespace platform
