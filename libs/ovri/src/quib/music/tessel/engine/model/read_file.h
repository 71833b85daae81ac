#pragma once
// Reading a whole file into memory with the operating system's description of
// a failure.

#include <filesystem>
#include <string>

namespace ovri::quib::music::tessel::engine::model {

// True with the file's bytes in `out`; false with strerror's text in `reason`.
bool read_whole_file(const std::filesystem::path& path, std::string& out, std::string& reason);

}  // namespace ovri::quib::music::tessel::engine::model
