#pragma once
// A keychain held in memory, for tests: it can be told to refuse access or
// fail on the next calls, to exercise every failure road of its callers.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain/keychain.h"

namespace platform {

class MemoryKeychain final : public Keychain {
 public:
  common::Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  common::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  std::string_view kind() const override { return "memory"; }

  // Failures injected into later calls (std::nullopt: behave normally).
  void fail_lookup(std::optional<common::Error> error);
  void fail_store(std::optional<common::Error> error);

  // Test helpers.
  size_t item_count() const;
  size_t store_count() const;
  void put(std::string service, std::string account, std::string secret);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<common::Error> lookup_error_;
  std::optional<common::Error> store_error_;
  size_t stores_ = 0;
};

}  // namespace platform
