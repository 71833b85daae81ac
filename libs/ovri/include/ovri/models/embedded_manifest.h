#pragma once
// The model manifest "models.manifest.yaml" that ships inside the program.
// It is stored scrambled (XORed with a fixed keystream, as hexadecimal text)
// and restored at start-up.

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ovri/models/manifest.h"

namespace ovri::models {

// The stored form of a manifest text (what the build embeds).
std::string scramble_manifest(std::string_view text);
// The manifest bytes from their stored form; fails on a damaged store.
common::Result<std::string> unscramble_manifest(std::string_view stored);

// The stored manifest of this build, restored (bytes, not yet checked as UTF-8).
common::Result<std::string> embedded_manifest_text();

// Restores and reads the embedded manifest. Errors carry the start-up stop
// texts: "models.manifest.yaml is not valid UTF-8" and
// "models.manifest.yaml failed to parse: {reader's error}".
common::Result<ModelManifest> load_embedded_manifest();

}  // namespace ovri::models
