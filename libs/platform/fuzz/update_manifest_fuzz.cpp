// libFuzzer over the updater's readers of what the update server sends: the
// release manifest (JSON, with the Base64 signature file it carries) and the
// signature and key files themselves, fed both as given and as their Base64,
// so that the fuzzer reaches the line format behind the Base64 layer.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/updater/manifest.h"
#include "platform/updater/minisign.h"

namespace {

namespace up = platform::updater;

// A well-formed public key setting (its bytes are not a real key's).
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IGZ1enoga2V5ClJXUUJBZ01FQlFZSENDQWhJaU1rSlNZbktDa3FLeXd0TGk4d01USXpORFUyTnpnNU9qczhQVDQvCg"
    "==";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const up::PublicKey key = [] {
    if (sodium_init() < 0) __builtin_trap();
    auto parsed = up::parse_public_key(kKey);
    if (!parsed) __builtin_trap();
    return *parsed;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  common::http::ClientOptions http;
  http.allow_loopback_http = size % 2 == 0;
  (void)up::read_manifest(text, "0.4.2", key, http);
  const std::string encoded = base64(text);
  if (auto signature = up::parse_signature(encoded)) {
    (void)up::verify_trusted_comment(key, *signature);
    (void)up::comment_names_version(signature->trusted_comment, "0.5.0");
  }
  (void)up::parse_signature(text);
  (void)up::parse_public_key(encoded);
  (void)up::parse_public_key(text);
  return 0;
}
