#pragma once
// Fixture files of tests: seeded random bytes, a file written whole (its
// folders made), a file read back whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// `size` bytes from a Mersenne twister seeded with `seed`: the same bytes for
// the same seed on every run.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed);

// Creates (or replaces) `path` with `bytes`, making its folders first. A file
// that cannot be written fails the test (and the answer is false).
bool write_file(const std::filesystem::path& path, std::string_view bytes);
bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
bool write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

// The whole file; empty when it is missing or cannot be read (tests that wait
// for a file read it before it is there).
std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace test_support
