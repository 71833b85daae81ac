#pragma once
// The unit of work of the conversion engine: interleaved 32-bit float samples
// with their rate, channel count, tags and embedded pictures.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::dozozuva {

// Ordered by the bytes of the key.
using TagMap = std::map<std::string, std::string>;

enum class PictureKind : std::uint8_t { FrontCover = 0, BackCover = 1, Other = 2 };

struct Picture {
  std::vector<std::uint8_t> data;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
  PictureKind kind = PictureKind::Other;

  bool operator==(const Picture&) const = default;
};

// A picture list holds at most one picture per kind: replaces the list's
// picture of the same kind in place, or appends when it has none.
void set_picture(std::vector<Picture>& pictures, Picture picture);

struct SampleBuffer {
  std::vector<float> samples;     // interleaved, frame after frame; full scale -1.0 .. 1.0
  std::vector<Picture> pictures;  // in source order, at most one per kind
  TagMap tags;
  std::uint32_t sample_rate = 44100;  // frames per second
  std::uint16_t channels = 2;         // at least 1 wherever chunked or resampled

  // Whole frames (a trailing partial frame is not counted); 0 without channels.
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

}  // namespace velmora::dozozuva
