#pragma once
// "oathkeeper": carries tags and pictures from a job's input file to its
// output file. Keys: title, artist, album, album_artist, genre, comment,
// composer, date, year, track, track_total, disc, disc_total.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "velmora/dozozuva/job.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace velmora::dozozuva {

inline constexpr std::string_view kTagStage = "oathkeeper";

struct TagSet {
  TagMap tags;
  std::vector<Picture> pictures;
};

// Reads the file's primary tag (or its first tag); decode error in "oathkeeper"
// when the tag library cannot read it.
common::Result<TagSet> read_tags(const std::filesystem::path& path);

// Writes the set that `policy` selects from the source's tags and pictures into
// the finished output file, after removing the tag types its extension lists.
// Unknown extensions (Opus included) are left untouched. Encode error in
// "oathkeeper" on failure.
common::Result<void> write_tags(const std::filesystem::path& output, const TagMap& source_tags,
                                const std::vector<Picture>& source_pictures, const TagPolicy& policy);

// Removes the tag types the extension lists; never fails.
void strip_tags(const std::filesystem::path& output);

// The tag set that a policy selects from a source.
TagSet select_tags(const TagMap& source_tags, const std::vector<Picture>& source_pictures, const TagPolicy& policy);

// Trims white space, lower-cases ASCII letters, turns "-" into "_".
std::string normalise_tag_key(std::string_view key);
// Stores the value under the normalised key, replacing an earlier value.
void insert_tag(TagMap& map, std::string_view key, std::string value);

// One item of a tag as the metadata reader sees it: its key and, when the
// value is text, that text.
struct TagItem {
  std::string key;
  std::optional<std::string> text;
};
// The first item with `key`: its trimmed text unless empty; none otherwise.
std::optional<std::string> tag_item_text(std::span<const TagItem> items, std::string_view key);

}  // namespace velmora::dozozuva
