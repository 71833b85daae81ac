#pragma once
// Unpacking an update package (a tar archive, plain or compressed with gzip,
// bzip2, xz or zstd) into a fresh folder, refusing anything that could reach
// outside it: absolute paths, ".." components, links whose target leaves the
// folder or passes through another link of the package, and devices, pipes
// and sockets. Owners are not restored; set-id bits are dropped.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace platform::updater {

inline constexpr std::string_view kArchiveUnreadable = "The update package is not a readable archive";  // + ": {cause}"
inline constexpr std::string_view kUnsafeEntry = "The update package holds an unsafe path";             // + ": {entry}"
inline constexpr std::string_view kLinkLeaves =
    "The update package holds a link that leaves its folder";  // + ": {entry}"
inline constexpr std::string_view kSpecialFile =
    "The update package holds a device or other special file";  // + ": {entry}"

// Unpacks `archive` into `destination`, which must exist and be empty. On
// failure the folder may hold part of the package: the caller removes it.
common::Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace platform::updater
