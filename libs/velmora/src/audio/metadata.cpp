// Tags and properties through the tag library, the duration through the
// conversion engine's decoder.
#include "velmora/audio/metadata.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asftag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "common/os_error.h"
#include "common/regular_file.h"
#include "dozozuva/bounded_tag_stream.h"
#include "velmora/audio/wav_reader.h"
#include "velmora/dozozuva/decode/decoder.h"
#include "velmora/dozozuva/tags.h"

namespace velmora::audio {

namespace fs = std::filesystem;

namespace {

using dozozuva::TagItem;

common::Error open_error(std::string detail) {
  return common::Error{"open", "Failed to open audio file: " + std::move(detail)};
}
common::Error read_error(std::string detail) {
  return common::Error{"read", "Failed to read audio metadata: " + std::move(detail)};
}

// A file of one format on the opened stream, with its native tag chosen.
struct Opened {
  std::unique_ptr<TagLib::File> file;
  TagLib::Tag* tag = nullptr;  // native tag, else the first the file has, else none
  int bits_per_sample = 0;     // 0 when the format has none
};

// The first tag that is there.
TagLib::Tag* first_present(std::initializer_list<std::pair<bool, TagLib::Tag*>> tags) {
  for (const auto& [present, tag] : tags) {
    if (present && tag != nullptr) return tag;
  }
  return nullptr;
}

template <class F>
Opened opened(F* file, TagLib::Tag* tag, int bits) {
  Opened o;
  o.tag = tag;
  o.bits_per_sample = bits;
  o.file.reset(file);
  return o;
}

using Opener = std::function<Opened(TagLib::IOStream*)>;

// The properties of a file from the readers the player and the separation
// use: the WAV reader first (a WAV's length is then the one it plays for),
// else FFmpeg's headers. Both read headers only, in bounded time and memory.
struct HeaderFacts {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  double seconds = 0.0;
};

std::optional<HeaderFacts> header_facts(const fs::path& path) {
  auto wav = probe_wav(path);
  if (wav && wav->layout.sample_rate > 0) {
    return HeaderFacts{.sample_rate = wav->layout.sample_rate,
                       .channels = wav->layout.channels,
                       .bits_per_sample = wav->layout.bits_per_sample,
                       .seconds = static_cast<double>(wav->present_frames()) / wav->layout.sample_rate};
  }
  // More chunks than the WAV reader walks: FFmpeg would walk them all.
  if (!wav && wav.error().kind == kTooManyChunksKind) return std::nullopt;
  auto probe = dozozuva::decode::probe_headers(path);
  if (!probe) return std::nullopt;
  return HeaderFacts{.sample_rate = probe->sample_rate,
                     .channels = probe->channels,
                     .bits_per_sample = probe->bits_per_sample,
                     .seconds = probe->duration_secs};
}

Opened open_mpeg(TagLib::IOStream* s) {
  auto* f = new TagLib::MPEG::File(s, TagLib::ID3v2::FrameFactory::instance());
  return opened(
      f,
      first_present(
          {{f->hasID3v2Tag(), f->ID3v2Tag()}, {f->hasAPETag(), f->APETag()}, {f->hasID3v1Tag(), f->ID3v1Tag()}}),
      0);
}
Opened open_wav(TagLib::IOStream* s) {
  auto* f = new TagLib::RIFF::WAV::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasID3v2Tag(), f->ID3v2Tag()}, {f->hasInfoTag(), f->InfoTag()}}), bits);
}
Opened open_aiff(TagLib::IOStream* s) {
  auto* f = new TagLib::RIFF::AIFF::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasID3v2Tag(), f->tag()}}), bits);
}
Opened open_flac(TagLib::IOStream* s) {
  auto* f = new TagLib::FLAC::File(s, TagLib::ID3v2::FrameFactory::instance());
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f,
                first_present({{f->hasXiphComment(), f->xiphComment()},
                               {f->hasID3v2Tag(), f->ID3v2Tag()},
                               {f->hasID3v1Tag(), f->ID3v1Tag()}}),
                bits);
}
template <class F>
Opened open_ogg(TagLib::IOStream* s) {
  auto* f = new F(s);
  return opened(f, f->tag(), 0);
}
Opened open_ogg_flac(TagLib::IOStream* s) {
  auto* f = new TagLib::Ogg::FLAC::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, f->hasXiphComment() ? f->tag() : nullptr, bits);
}
Opened open_mp4(TagLib::IOStream* s) {
  auto* f = new TagLib::MP4::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasMP4Tag(), f->tag()}}), bits);
}
Opened open_ape(TagLib::IOStream* s) {
  auto* f = new TagLib::APE::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasAPETag(), f->APETag()}, {f->hasID3v1Tag(), f->ID3v1Tag()}}), bits);
}
Opened open_mpc(TagLib::IOStream* s) {
  auto* f = new TagLib::MPC::File(s);
  return opened(f, first_present({{f->hasAPETag(), f->APETag()}, {f->hasID3v1Tag(), f->ID3v1Tag()}}), 0);
}
Opened open_wavpack(TagLib::IOStream* s) {
  auto* f = new TagLib::WavPack::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasAPETag(), f->APETag()}, {f->hasID3v1Tag(), f->ID3v1Tag()}}), bits);
}
Opened open_true_audio(TagLib::IOStream* s) {
  auto* f = new TagLib::TrueAudio::File(s, TagLib::ID3v2::FrameFactory::instance());
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, first_present({{f->hasID3v2Tag(), f->ID3v2Tag()}, {f->hasID3v1Tag(), f->ID3v1Tag()}}), bits);
}
Opened open_asf(TagLib::IOStream* s) {
  auto* f = new TagLib::ASF::File(s);
  const int bits = f->audioProperties() ? f->audioProperties()->bitsPerSample() : 0;
  return opened(f, f->tag(), bits);
}

// The readers to try for an extension (lower case), in order.
std::vector<Opener> openers_for(const std::string& ext) {
  if (ext == "mp3" || ext == "mp2" || ext == "mp1") return {open_mpeg};
  if (ext == "wav" || ext == "wave") return {open_wav};
  if (ext == "aif" || ext == "aiff" || ext == "aifc" || ext == "afc") return {open_aiff};
  if (ext == "flac") return {open_flac};
  if (ext == "ogg" || ext == "oga") {
    return {open_ogg<TagLib::Ogg::Vorbis::File>, open_ogg_flac, open_ogg<TagLib::Ogg::Opus::File>,
            open_ogg<TagLib::Ogg::Speex::File>};
  }
  if (ext == "opus") return {open_ogg<TagLib::Ogg::Opus::File>};
  if (ext == "spx") return {open_ogg<TagLib::Ogg::Speex::File>};
  if (ext == "m4a" || ext == "m4b" || ext == "m4p" || ext == "m4r" || ext == "mp4" || ext == "3g2") return {open_mp4};
  if (ext == "ape") return {open_ape};
  if (ext == "mpc" || ext == "mpp" || ext == "mp+") return {open_mpc};
  if (ext == "wv") return {open_wavpack};
  if (ext == "tta") return {open_true_audio};
  if (ext == "wma" || ext == "asf") return {open_asf};
  return {};
}

// The generic items of a tag. The base class knows most tag kinds itself,
// but not the MP4 and ASF ones.
TagLib::PropertyMap tag_properties(const TagLib::Tag& tag) {
  if (const auto* mp4 = dynamic_cast<const TagLib::MP4::Tag*>(&tag)) return mp4->properties();
  if (const auto* asf = dynamic_cast<const TagLib::ASF::Tag*>(&tag)) return asf->properties();
  return tag.properties();
}

// The tag's items as the metadata reader sees them: each key with its first text value.
std::vector<TagItem> tag_items(const TagLib::Tag& tag) {
  std::vector<TagItem> items;
  const TagLib::PropertyMap map = tag_properties(tag);
  for (const auto& [key, values] : map) {
    TagItem item{.key = key.to8Bit(true)};
    if (!values.isEmpty()) item.text = values.front().to8Bit(true);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::string_view to_string(NameSource source) {
  switch (source) {
    case NameSource::Tags:
      return "tags";
    case NameSource::Filename:
      return "filename";
    case NameSource::Mixed:
      return "mixed";
  }
  return "filename";
}

common::Json to_json(const AudioMetadata& m) {
  auto or_null = [](const auto& v) { return v ? common::Json(*v) : common::Json(nullptr); };
  common::Json j = common::Json::object();
  j["artist"] = m.artist;
  j["title"] = m.title;
  j["album"] = or_null(m.album);
  if (m.duration_secs) j["durationSecs"] = *m.duration_secs;
  j["format"] = or_null(m.format);
  j["sampleRate"] = or_null(m.sample_rate);
  j["bitDepth"] = m.bit_depth ? common::Json(static_cast<unsigned>(*m.bit_depth)) : common::Json(nullptr);
  j["channels"] = m.channels ? common::Json(static_cast<unsigned>(*m.channels)) : common::Json(nullptr);
  j["source"] = std::string(to_string(m.source));
  return j;
}

common::Result<AudioMetadata> read_audio_metadata(const fs::path& path) {
  const NameFromFile from_name = name_from_file(path);
  AudioMetadata out;
  out.format = format_from_path(path);

  // Only a regular file, opened without waiting on it (a FIFO would hold the open for ever).
  auto source = common::open_regular_file(path);
  if (!source) {
    const auto& e = source.error();
    return common::fail(open_error(e.not_regular() ? e.text() : common::os_error_text(e.error_number)));
  }
  TagLib::FileStream stream(source->fd.get(), true);
  if (!stream.isOpen()) return common::fail(read_error("the file cannot be read"));
  source->fd.release();  // the stream closes it

  const auto openers = openers_for(out.format.value_or(""));
  if (openers.empty()) return common::fail(read_error("no audio format is known for this file's extension"));
  dozozuva::BoundedTagStream bounded(stream);
  Opened file;
  bool spent = false;
  for (const auto& open : openers) {
    bounded.restart();
    file = open(&bounded);
    if (bounded.spent()) {
      // A layout beyond the bounds: neither its tags nor its properties are taken.
      spent = true;
      file = Opened{};
      break;
    }
    if (file.file && file.file->isValid() && file.file->audioProperties() != nullptr) break;
    file = Opened{};
  }
  const auto facts = header_facts(path);
  if (!file.file && !spent) {
    return common::fail(read_error("the file is damaged or not of the format its extension names"));
  }

  // The rate, channels and bit depth are the tag library's, else (a layout
  // beyond its bounds) the headers' (none when they too are beyond bounds:
  // the names alone answer); the length is the headers' wherever they give one: to the sample from the headers (for PCM
  // without a stated length, or one the file cannot hold, from the file's size), where the tag library measures only to
  // the millisecond, and for a streamed header from the size it claims. Nothing decodes the audio: a file of any size
  // answers at once.
  int rate = 0;
  int channels = 0;
  int bits = 0;
  double seconds = 0.0;
  if (file.file) {
    const TagLib::AudioProperties* props = file.file->audioProperties();
    rate = props->sampleRate();
    channels = props->channels();
    bits = file.bits_per_sample;
    seconds = static_cast<double>(props->lengthInMilliseconds()) / 1000.0;
  } else if (facts) {
    rate = static_cast<int>(facts->sample_rate);
    channels = facts->channels;
    bits = facts->bits_per_sample;
  }
  if (facts && facts->seconds > 0) seconds = facts->seconds;
  if (rate > 0) out.sample_rate = static_cast<std::uint32_t>(rate);
  if (channels > 0) out.channels = static_cast<std::uint8_t>(std::min(channels, 255));
  if (bits > 0) out.bit_depth = static_cast<std::uint8_t>(std::min(bits, 255));
  if (seconds > 0) out.duration_secs = seconds;

  std::optional<std::string> tag_artist;
  std::optional<std::string> tag_title;
  if (file.tag != nullptr) {
    const auto items = tag_items(*file.tag);
    tag_artist = dozozuva::tag_item_text(items, "ARTIST");
    if (!tag_artist) tag_artist = dozozuva::tag_item_text(items, "ALBUMARTIST");
    tag_title = dozozuva::tag_item_text(items, "TITLE");
    out.album = dozozuva::tag_item_text(items, "ALBUM");
  }
  out.artist = tag_artist.value_or(from_name.artist);
  out.title = tag_title.value_or(from_name.title);
  out.source = tag_artist && tag_title   ? NameSource::Tags
               : tag_artist || tag_title ? NameSource::Mixed
                                         : NameSource::Filename;
  return out;
}

}  // namespace velmora::audio
