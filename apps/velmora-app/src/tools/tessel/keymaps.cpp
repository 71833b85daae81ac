/*
 * Turns the two scrambled keymaps linked into the program into lists of tensor names. Both public
 * functions share one helper that unscrambles the bytes and splits the text; nothing is cached
 * here, so each call repeats the work.
 */
#include "tools/tessel/keymaps.h"

#include <cstddef>
#include <string_view>

#include "ovri/models/embedded_manifest.h"
#include "ovri/quib/music/tessel/weights.h"

// Declared outside the namespace so that the names refer to global symbols. The arrays have no
// length here, so sizeof cannot be used and each must be passed with its own size symbol.
extern const unsigned char velmora_tessel_lite_keymap_scrambled[];
extern const std::size_t velmora_tessel_lite_keymap_scrambled_size;
extern const unsigned char velmora_tessel_core_keymap_scrambled[];
extern const std::size_t velmora_tessel_core_keymap_scrambled_size;

namespace velmora::app::tools::tessel {

namespace {

// The keymaps are scrambled like the model manifest, with the same keystream.
common::Result<std::vector<std::string>> restore(const unsigned char* stored, std::size_t size) {
  auto text = ovri::models::unscramble_manifest(std::string_view(reinterpret_cast<const char*>(stored), size));
  if (!text) return common::fail("Tessel keymap is damaged in this build");
  return ovri::quib::music::tessel::split_keymap(*text);
}

}  // namespace

common::Result<std::vector<std::string>> tessel_lite_keymap() {
  return restore(velmora_tessel_lite_keymap_scrambled, velmora_tessel_lite_keymap_scrambled_size);
}

common::Result<std::vector<std::string>> tessel_core_keymap() {
  return restore(velmora_tessel_core_keymap_scrambled, velmora_tessel_core_keymap_scrambled_size);
}

}  // namespace velmora::app::tools::tessel
