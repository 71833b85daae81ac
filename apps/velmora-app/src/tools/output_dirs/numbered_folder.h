#pragma once
// A new folder of one run's own: the wished name when it is free, otherwise
// the same name numbered, "{name}{separator}2", "{name}{separator}3", ...
//
//   auto made = create_numbered_folder(song_dir, "20250314_0905--tessel-lite", {.separator = "-", .most = 1000});
//   // song_dir/20250314_0905--tessel-lite, or .../20250314_0905--tessel-lite-2 when that is taken
//
// Creating the folder is the claim: any entry that holds a name (a folder, a
// file, a link, even a dangling one) makes its creation fail, so two runs,
// in this process or in another, never get one folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::app::tools {

// `base` for number 1, "{base}{separator}{number}" for the numbers after it.
std::string numbered_name(std::string_view base, int number, std::string_view separator);

struct FolderNumbering {
  std::string_view separator;  // between the name and its number: "_" gives "song_2"
  int most = 1;                // the last number tried (1 tries the bare name only)
};

struct NumberedFolder {
  std::filesystem::path path;  // parent / name
  std::string name;            // the name as created
};

// Creates `parent` / numbered_name(base, n, separator) for n = 1, 2, ... up to
// `most` as a new folder (mode 0777 before the umask) and returns the first
// one made. `parent` must exist. Errors: the system's error of the first
// creation that failed for another reason than a taken name; "file exists"
// when every name up to `most` was taken. Blocking.
std::expected<NumberedFolder, std::error_code> create_numbered_folder(const std::filesystem::path& parent,
                                                                      std::string_view base,
                                                                      const FolderNumbering& numbering);

}  // namespace velmora::app::tools
