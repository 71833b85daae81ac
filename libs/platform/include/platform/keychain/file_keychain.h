#pragma once
// An opt-in keychain in one file, for machines without a desktop session.
// The file (mode 0600, its folder 0700) holds one line per item:
//   <service> TAB <account> TAB <secret>
// with backslash escapes for TAB, line feed and backslash. Writes go to a
// temporary file renamed over the old one, under an advisory lock, so two
// processes never lose each other's items. The secret is as safe as the file:
// the store logs a warning when this keychain is used.

#include <filesystem>

#include "platform/keychain/keychain.h"

namespace platform {

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

  common::Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  common::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  std::string_view kind() const override { return "file"; }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace platform
