/*
 * Reads tags and pictures from audio files into a common TagSet, and writes a chosen set into
 * output files through TagLib. read_tags picks the tag by the file's format and read_tag_fields
 * maps its properties to lower-case keys such as track_total. write_tags finds a rule by the
 * output's extension, lets select_tags combine source and policy, strips the old tags and hands
 * the set to the writer for that format. An extension without a rule is left untouched and counts
 * as success. A key that should survive a round trip has to be mapped on both the reading and the
 * writing side.
 */
#include "velmora/dozozuva/tags.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/regular_file.h"
#include "common/text.h"
#include "dozozuva/bounded_tag_stream.h"
#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva {

namespace {

namespace fs = std::filesystem;

// Taking each char as unsigned char matters: std::tolower is undefined for the negative values
// that bytes above 127 have where char is signed.
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string output_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "Song.FLAC" gives "flac" and "a.b.mp3" gives "mp3". A name without a dot, or with only a
  // leading one such as ".mp3", gives an empty string, which matches no extension rule.
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// The argument true asks TagLib for UTF-8; without it the text would come out as Latin-1.
std::string to_utf8(const TagLib::String& s) { return s.to8Bit(true); }
TagLib::String from_utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// An optional "+" then digits only, fitting 32 bits; the plain decimal text.
std::optional<std::string> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "+7" and "007" both come out as "7". "4294967296" is all digits but overflows 32 bits, so
  // from_chars reports an error and the text is rejected, as are "-1" and "7 " by the digit test
  // above.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::to_string(value);
}

// TagLib keeps a list of values for each property; only the first is returned, so a second artist
// in its own value is dropped.
std::optional<std::string> first_value(const TagLib::PropertyMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  return to_utf8(it->second.front());
}

// "7/12" holds a number and its total; a separate total item wins.
void read_pair(const TagLib::PropertyMap& map, const char* number_key, const char* total_key, const char* key,
               const char* key_total, TagMap& out) {
  std::optional<std::string> number = first_value(map, number_key);
  std::optional<std::string> total = first_value(map, total_key);
  if (number) {
    if (auto slash = number->find('/'); slash != std::string::npos) {
      if (!total) total = number->substr(slash + 1);
      number = number->substr(0, slash);
    }
    // Each half is checked by itself: "7/x" still yields the number 7, and "/12" yields only the
    // total. A separate total item that is not a number leaves the total unset, even when the
    // number held one.
    if (auto n = parse_number(*number)) out[key] = *n;
  }
  if (total) {
    if (auto n = parse_number(*total)) out[key_total] = *n;
  }
}

std::optional<std::string> mime_of(const TagLib::String& mime) {
  if (mime.isEmpty()) return std::nullopt;
  return to_utf8(mime);
}

// The many other ID3 picture types collapse into Other. Since set_picture keeps one picture for
// each kind, an artist photo and a leaflet page compete for the same place and the later one
// stays.
PictureKind kind_of_id3(TagLib::ID3v2::AttachedPictureFrame::Type t) {
  if (t == TagLib::ID3v2::AttachedPictureFrame::FrontCover) return PictureKind::FrontCover;
  if (t == TagLib::ID3v2::AttachedPictureFrame::BackCover) return PictureKind::BackCover;
  return PictureKind::Other;
}

PictureKind kind_of_flac(TagLib::FLAC::Picture::Type t) {
  if (t == TagLib::FLAC::Picture::FrontCover) return PictureKind::FrontCover;
  if (t == TagLib::FLAC::Picture::BackCover) return PictureKind::BackCover;
  return PictureKind::Other;
}

// The bytes are copied so that a Picture can outlive the TagLib file object that owns the
// ByteVector.
std::vector<std::uint8_t> bytes_of(const TagLib::ByteVector& v) {
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()),
                                   reinterpret_cast<const std::uint8_t*>(v.data()) + v.size());
}

TagLib::ByteVector byte_vector(const std::vector<std::uint8_t>& v) {
  return TagLib::ByteVector(reinterpret_cast<const char*>(v.data()), static_cast<unsigned>(v.size()));
}

void read_id3_pictures(TagLib::ID3v2::Tag* tag, std::vector<Picture>& out) {
  for (auto* frame : tag->frameListMap()["APIC"]) {
    auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    // A frame stored under the APIC id but parsed into another class has no picture to read, so it
    // is passed over.
    if (!apic) continue;
    set_picture(out, Picture{.data = bytes_of(apic->picture()),
                             .mime_type = mime_of(apic->mimeType()),
                             .description = apic->description().isEmpty() ? std::nullopt
                                                                          : std::optional(to_utf8(apic->description())),
                             .kind = kind_of_id3(apic->type())});
  }
}

// Serves FLAC files as well as Vorbis and Opus, whose comments hand out the same picture type.
// TagLib keeps ownership of the pointers; the data and texts are copied out.
void read_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures, std::vector<Picture>& out) {
  for (auto* p : pictures) {
    set_picture(out, Picture{.data = bytes_of(p->data()),
                             .mime_type = mime_of(p->mimeType()),
                             .description =
                                 p->description().isEmpty() ? std::nullopt : std::optional(to_utf8(p->description())),
                             .kind = kind_of_flac(p->type())});
  }
}

void read_mp4_pictures(TagLib::MP4::Tag* tag, std::vector<Picture>& out) {
  if (!tag->contains("covr")) return;
  // A covr item records an image format but no picture type, so each cover is taken as the front
  // cover. With several covers set_picture overwrites the earlier ones, and the last is what
  // remains.
  for (const auto& art : tag->item("covr").toCoverArtList()) {
    std::optional<std::string> mime;
    switch (art.format()) {
      case TagLib::MP4::CoverArt::JPEG:
        mime = "image/jpeg";
        break;
      case TagLib::MP4::CoverArt::PNG:
        mime = "image/png";
        break;
      case TagLib::MP4::CoverArt::BMP:
        mime = "image/bmp";
        break;
      case TagLib::MP4::CoverArt::GIF:
        mime = "image/gif";
        break;
      // The picture is still kept when its format is not one of the four; it just carries no MIME
      // type.
      default:
        break;
    }
    set_picture(out, Picture{.data = bytes_of(art.data()), .mime_type = mime, .kind = PictureKind::FrontCover});
  }
}

// RIFF INFO fields as WAV readers (ffprobe among them) know them.
constexpr std::array<std::pair<const char*, const char*>, 7> kInfoFields = {{{"INAM", "title"},
                                                                             {"IART", "artist"},
                                                                             {"IPRD", "album"},
                                                                             {"IGNR", "genre"},
                                                                             {"ICMT", "comment"},
                                                                             {"ICRD", "DATE"},
                                                                             {"IPRT", "TRACKNUMBER"}}};

// Turns INFO fields into the upper-case property names that other tags use, so the rest of
// read_tag_fields needs no special case. INAM, for instance, becomes "TITLE" and IPRT becomes
// "TRACKNUMBER". write_riff_info walks the same table in the other direction, so one entry serves
// both.
TagLib::PropertyMap info_properties(TagLib::RIFF::Info::Tag* info) {
  TagLib::PropertyMap map;
  for (const auto& [id, key] : kInfoFields) {
    const TagLib::String text = info->fieldText(id);
    if (!text.isEmpty()) map[TagLib::String(key).upper()] = TagLib::StringList(text);
  }
  return map;
}

void read_tag_fields(TagLib::Tag* tag, TagSet& set) {
  // The dynamic type decides how properties are obtained. INFO goes through the table above, the
  // three known tag classes use their own mapping, and anything else, such as a combined tag over
  // several formats, uses the general one.
  auto* info = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag);
  TagLib::PropertyMap map;
  if (info) {
    map = info_properties(info);
  } else if (auto* id3 = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) {
    map = id3->properties();
  } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) {
    map = xiph->properties();
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::Tag*>(tag)) {
    map = mp4->properties();
  } else {
    map = tag->properties();
  }
  constexpr std::array<std::pair<const char*, const char*>, 7> kText = {{{"ARTIST", "artist"},
                                                                         {"TITLE", "title"},
                                                                         {"ALBUM", "album"},
                                                                         {"GENRE", "genre"},
                                                                         {"COMMENT", "comment"},
                                                                         {"ALBUMARTIST", "album_artist"},
                                                                         {"COMPOSER", "composer"}}};
  for (const auto& [native, key] : kText) {
    // Properties outside kText, the two number pairs and the date are not carried into the set.
    if (auto v = first_value(map, native)) insert_tag(set.tags, key, *v);
  }
  read_pair(map, "TRACKNUMBER", "TRACKTOTAL", "track", "track_total", set.tags);
  read_pair(map, "DISCNUMBER", "DISCTOTAL", "disc", "disc_total", set.tags);
  if (auto date = first_value(map, "DATE")) {
    set.tags["date"] = *date;
    // The year is the first four bytes of the date, taken only if the cut does not split a UTF-8
    // character. "2019-05-01" gives "2019". In a text of three ASCII letters and a two-byte
    // character, byte 4 is a continuation byte (10xxxxxx), so no year is set; a date shorter than
    // four bytes sets none either.
    const bool boundary =
        date->size() == 4 || (date->size() > 4 && (static_cast<unsigned char>((*date)[4]) & 0xC0) != 0x80);
    if (boundary) set.tags["year"] = date->substr(0, 4);
  } else if (tag->year() != 0) {
    set.tags["year"] = std::to_string(tag->year());
  }
}

enum class TagType { Id3v1, Id3v2, Ape, RiffInfo, Vorbis, Mp4, AiffText };

// One output format: the single tag type that gets written, and the types that are removed
// beforehand. A removed type need not be one that is written. WAV output gets RIFF INFO, yet its
// ID3v2 tag is removed too, because read_tags prefers ID3v2 and a leftover one would hide the new
// INFO values.
struct ExtensionRule {
  std::string_view extension;
  TagType written;
  std::vector<TagType> removed;
};

const std::vector<ExtensionRule>& extension_rules() {
  // Built once on first use and not changed afterwards, so the pointers that rule_for returns stay
  // valid while the program runs normally.
  static const std::vector<ExtensionRule> rules = {
      {"mp3", TagType::Id3v2, {TagType::Id3v1, TagType::Id3v2, TagType::Ape}},
      {"wav", TagType::RiffInfo, {TagType::RiffInfo, TagType::Id3v2}},
      {"flac", TagType::Vorbis, {TagType::Id3v2, TagType::Vorbis}},
      {"aac", TagType::Id3v2, {TagType::Id3v2}},
      {"m4a", TagType::Mp4, {TagType::Mp4}},
      {"aif", TagType::Id3v2, {TagType::Id3v2, TagType::AiffText}},
      {"aiff", TagType::Id3v2, {TagType::Id3v2, TagType::AiffText}},
  };
  return rules;
}

// Null means that the extension has no rule; strip_tags and write_tags then leave the file alone.
const ExtensionRule* rule_for(const fs::path& path) {
  const std::string ext = output_extension(path);
  for (const auto& rule : extension_rules())
    if (rule.extension == ext) return &rule;
  return nullptr;
}

// Removes one tag type from a file of the rule's extension; false when the
// file's type cannot hold it.
bool remove_tag(const fs::path& path, std::string_view extension, TagType type) {
  // p borrows the path's own buffer, so path must outlive the File objects below. Their second
  // argument, false, skips reading the audio properties, which tag work does not need.
  const char* p = path.c_str();
  const bool riff = extension == "wav";
  const bool aiff = extension == "aif" || extension == "aiff";
  const bool flac = extension == "flac";
  switch (type) {
    case TagType::Id3v1:
    case TagType::Id3v2:
    case TagType::Ape: {
      if (riff) {
        TagLib::RIFF::WAV::File f(p, false);
        if (!f.isValid()) return false;
        // On a WAV file strip changes the file at once, so no save follows. FLAC differs: there
        // strip only changes the object in memory, and the tag stays on disk until save.
        if (f.hasID3v2Tag()) f.strip(TagLib::RIFF::WAV::File::ID3v2);
        return true;
      }
      if (aiff) {
        TagLib::RIFF::AIFF::File f(p, false);
        if (!f.isValid()) return false;
        if (!f.hasID3v2Tag()) return true;
        f.tag()->setProperties({});
        return f.save();
      }
      if (flac) {
        TagLib::FLAC::File f(p, false);
        if (!f.isValid()) return false;
        // With no such tag there is nothing to do; returning here counts as success and avoids
        // rewriting the file.
        if (!f.hasID3v2Tag()) return true;
        f.strip(TagLib::FLAC::File::ID3v2);
        return f.save();
      }
      // MP3, and ADTS streams: ID3 and APE tags sit outside the audio frames.
      TagLib::MPEG::File f(p, false);
      if (!f.isOpen()) return false;
      const int which = type == TagType::Id3v1   ? TagLib::MPEG::File::ID3v1
                        : type == TagType::Id3v2 ? TagLib::MPEG::File::ID3v2
                                                 : TagLib::MPEG::File::APE;
      return f.strip(which);
    }
    case TagType::RiffInfo: {
      TagLib::RIFF::WAV::File f(p, false);
      if (!f.isValid()) return false;
      if (f.hasInfoTag()) f.strip(TagLib::RIFF::WAV::File::Info);
      return true;
    }
    case TagType::Vorbis: {
      TagLib::FLAC::File f(p, false);
      if (!f.isValid()) return false;
      // FLAC keeps pictures in metadata blocks apart from the comment, so either one alone is
      // reason enough to go on, and both have to be cleared before the save.
      if (!f.hasXiphComment() && f.pictureList().isEmpty()) return true;
      f.strip(TagLib::FLAC::File::XiphComment);
      f.removePictures();
      return f.save();
    }
    case TagType::Mp4: {
      TagLib::MP4::File f(p, false);
      if (!f.isValid()) return false;
      return f.strip();
    }
    case TagType::AiffText:
      return true;  // TagLib keeps AIFF text in the ID3v2 chunk, removed above
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enum. A new enumerator needs its own case, or its removal ends here.
  return false;
}

// Translates the common keys into TagLib's property names, the reverse of read_tag_fields; keys
// not named here are left out of the file. separate_totals picks the number layout: with track 7
// and track_total 12, true gives TRACKNUMBER=7 and TRACKTOTAL=12, while false gives
// TRACKNUMBER=7/12.
TagLib::PropertyMap property_map(const TagMap& tags, bool separate_totals) {
  TagLib::PropertyMap map;
  auto put = [&](const char* native, const char* key) {
    if (auto it = tags.find(key); it != tags.end()) map[native] = TagLib::StringList(from_utf8(it->second));
  };
  put("ARTIST", "artist");
  put("TITLE", "title");
  put("ALBUM", "album");
  put("GENRE", "genre");
  put("COMMENT", "comment");
  auto number = [&](const char* key) -> std::optional<std::string> {
    auto it = tags.find(key);
    if (it == tags.end()) return std::nullopt;
    // Numbers are checked again on the way out, so "07" is written as "7" and a text such as "A1"
    // is left out instead of reaching the file.
    return parse_number(it->second);
  };
  auto put_pair = [&](const char* native, const char* native_total, const char* key, const char* key_total) {
    auto n = number(key);
    auto total = number(key_total);
    if (separate_totals) {
      if (n) map[native] = TagLib::StringList(from_utf8(*n));
      if (total) map[native_total] = TagLib::StringList(from_utf8(*total));
    } else if (n) {
      map[native] = TagLib::StringList(from_utf8(total ? *n + "/" + *total : *n));
    }
  };
  put_pair("TRACKNUMBER", "TRACKTOTAL", "track", "track_total");
  put_pair("DISCNUMBER", "DISCTOTAL", "disc", "disc_total");
  // A full date wins over the year, since both share the one DATE property.
  if (tags.count("date")) {
    put("DATE", "date");
  } else {
    put("DATE", "year");
  }
  put("ALBUMARTIST", "album_artist");
  put("COMPOSER", "composer");
  return map;
}

// Undoes mime_of: an absent type is written as an empty string, which reads back as absent.
TagLib::String mime_text(const std::optional<std::string>& mime) { return mime ? from_utf8(*mime) : TagLib::String(); }

common::Error tag_write_error(std::string_view message) { return encode_error(kTagStage, message); }

common::Result<void> write_id3v2(const fs::path& path, const TagSet& set) {
  TagLib::MPEG::File f(path.c_str(), false);
  if (!f.isOpen()) return common::fail(tag_write_error("cannot open the output file"));
  // The argument true creates the tag if the file has none, which is the usual state after
  // strip_tags, so the pointer can be used right away.
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  tag->setProperties(property_map(set.tags, false));
  for (const auto& picture : set.pictures) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType(mime_text(picture.mime_type));
    frame->setDescription(picture.description ? from_utf8(*picture.description) : TagLib::String());
    frame->setType(picture.kind == PictureKind::FrontCover  ? TagLib::ID3v2::AttachedPictureFrame::FrontCover
                   : picture.kind == PictureKind::BackCover ? TagLib::ID3v2::AttachedPictureFrame::BackCover
                                                            : TagLib::ID3v2::AttachedPictureFrame::Other);
    frame->setPicture(byte_vector(picture.data));
    // addFrame hands the frame to the tag, which deletes it later; deleting it here as well would
    // free it twice.
    tag->addFrame(frame);
  }
  // Saves the ID3v2 tag alone. StripNone tells TagLib to leave other tag types as they are,
  // because strip_tags has already dealt with them.
  if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone))
    return common::fail(tag_write_error("saving the ID3v2 tag failed"));
  return {};
}

common::Result<void> write_riff_info(const fs::path& path, const TagSet& set) {
  TagLib::RIFF::WAV::File f(path.c_str(), false);
  if (!f.isValid()) return common::fail(tag_write_error("the output file cannot hold a RIFF INFO tag"));
  // RIFF INFO has no picture field, and no field for album artist,
  // composer or disc.
  const TagLib::PropertyMap map = property_map(set.tags, false);
  for (const auto& [id, key] : kInfoFields) {
    auto it = map.find(TagLib::String(key).upper());
    if (it != map.end() && !it->second.isEmpty()) f.InfoTag()->setFieldText(id, it->second.front());
  }
  if (!f.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone))
    return common::fail(tag_write_error("saving the RIFF INFO tag failed"));
  return {};
}

common::Result<void> write_vorbis(const fs::path& path, const TagSet& set) {
  TagLib::FLAC::File f(path.c_str(), false);
  if (!f.isValid()) return common::fail(tag_write_error("the output file cannot hold Vorbis comments"));
  // Vorbis comments hold the totals in fields of their own, hence true, the only caller that asks
  // for it.
  f.xiphComment(true)->setProperties(property_map(set.tags, true));
  for (const auto& picture : set.pictures) {
    auto* p = new TagLib::FLAC::Picture;
    p->setMimeType(mime_text(picture.mime_type));
    p->setDescription(picture.description ? from_utf8(*picture.description) : TagLib::String());
    p->setType(picture.kind == PictureKind::FrontCover  ? TagLib::FLAC::Picture::FrontCover
               : picture.kind == PictureKind::BackCover ? TagLib::FLAC::Picture::BackCover
                                                        : TagLib::FLAC::Picture::Other);
    p->setData(byte_vector(picture.data));
    // The file takes ownership of p, so it must not be deleted here.
    f.addPicture(p);
  }
  if (!f.save()) return common::fail(tag_write_error("saving the Vorbis comments failed"));
  return {};
}

common::Result<void> write_mp4(const fs::path& path, const TagSet& set) {
  TagLib::MP4::File f(path.c_str(), false);
  if (!f.isValid()) return common::fail(tag_write_error("the output file cannot hold an MP4 ilst tag"));
  f.tag()->setProperties(property_map(set.tags, false));
  if (!set.pictures.empty()) {
    TagLib::MP4::CoverArtList covers;
    for (const auto& picture : set.pictures) {
      // An absent or unlisted MIME type leaves the format Unknown, but the image is stored all the
      // same. The kind and description have no place in a covr item and are not written.
      auto format = TagLib::MP4::CoverArt::Unknown;
      if (picture.mime_type == "image/jpeg") format = TagLib::MP4::CoverArt::JPEG;
      if (picture.mime_type == "image/png") format = TagLib::MP4::CoverArt::PNG;
      if (picture.mime_type == "image/bmp") format = TagLib::MP4::CoverArt::BMP;
      if (picture.mime_type == "image/gif") format = TagLib::MP4::CoverArt::GIF;
      covers.append(TagLib::MP4::CoverArt(format, byte_vector(picture.data)));
    }
    // Set only when there are pictures, so a file without any gets no empty covr item.
    f.tag()->setItem("covr", covers);
  }
  if (!f.save()) return common::fail(tag_write_error("saving the MP4 ilst tag failed"));
  return {};
}

common::Result<void> write_aiff(const fs::path& path, const TagSet& set) {
  TagLib::RIFF::AIFF::File f(path.c_str(), false);
  if (!f.isValid()) return common::fail(tag_write_error("the output file cannot hold an ID3v2 tag"));
  f.tag()->setProperties(property_map(set.tags, false));
  if (!f.save()) return common::fail(tag_write_error("saving the ID3v2 tag failed"));
  return {};
}

}  // namespace

// "Album-Artist" becomes "album_artist". Spaces inside the key are kept; only dashes turn into
// underscores.
std::string normalise_tag_key(std::string_view key) {
  std::string out(common::trim(key));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  return out;
}

void insert_tag(TagMap& map, std::string_view key, std::string value) {
  // Spellings that normalise to the same key share one entry, and the value inserted last replaces
  // the earlier one.
  map[normalise_tag_key(key)] = std::move(value);
}

std::optional<std::string> tag_item_text(std::span<const TagItem> items, std::string_view key) {
  for (const auto& item : items) {
    // The key is compared exactly as given, not normalised. The first match decides: if it has no
    // text or only blank text, the result is empty even when a later item with the same key holds
    // a value.
    if (item.key != key) continue;
    if (!item.text) return std::nullopt;
    const std::string_view t = common::trim(*item.text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

namespace {

// A checked descriptor as the tag library's stream, under the file's own
// name, so that the library still picks the format by the name's extension.
class NamedFileStream final : public TagLib::FileStream {
 public:
  NamedFileStream(int fd, std::string name) : TagLib::FileStream(fd, true), name_(std::move(name)) {}
  // The pointer leads into name_, so it is valid only while this stream lives.
  TagLib::FileName name() const override { return name_.c_str(); }

 private:
  std::string name_;
};

}  // namespace

common::Result<TagSet> read_tags(const fs::path& path) {
  // Only a regular file, read through the descriptor that was checked.
  auto opened = common::open_regular_file(path);
  if (!opened) return common::fail(decode_error(kTagStage, opened.error().text()));
  // The descriptor is only lent at first. Until isOpen confirms that the stream took it, opened
  // still owns it and closes it on the early return; releasing it sooner would leak it when
  // opening fails.
  NamedFileStream stream(opened->fd.get(), path.string());
  if (!stream.isOpen()) return common::fail(decode_error(kTagStage, "the tag library cannot read this file"));
  opened->fd.release();  // the stream closes it
  BoundedTagStream bounded(stream);
  // FileRef does not own a stream passed in like this. stream and bounded are declared before ref
  // so that they are destroyed after it, while TagLib may still use them.
  TagLib::FileRef ref(&bounded, false);
  // Opening ref is what parses the file, so spent() has meaning only from here on. If it is true
  // the read fails as a whole and no partly read tags are returned.
  if (bounded.spent() || ref.isNull() || !ref.file() || !ref.file()->isValid())
    return common::fail(decode_error(kTagStage, "the tag library cannot read this file"));
  TagSet set;
  TagLib::File* file = ref.file();
  // Stays null for a WAV file with neither tag, for instance. The result is then an empty set and
  // not an error.
  TagLib::Tag* tag = nullptr;
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mpeg->hasID3v2Tag()) {
      tag = mpeg->ID3v2Tag();
      read_id3_pictures(mpeg->ID3v2Tag(), set.pictures);
    } else {
      // Without ID3v2 the file's combined tag is used, which covers older forms such as ID3v1 and
      // APE.
      tag = ref.tag();
    }
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (wav->hasID3v2Tag()) {
      tag = wav->ID3v2Tag();
      read_id3_pictures(wav->ID3v2Tag(), set.pictures);
    } else if (wav->hasInfoTag()) {
      tag = wav->InfoTag();
    }
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    tag = aiff->tag();
    if (aiff->hasID3v2Tag()) read_id3_pictures(aiff->tag(), set.pictures);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    // The cast gives both branches of the conditional the same type, TagLib::Tag*. Pictures are
    // read separately because they do not depend on a comment being there.
    tag = flac->hasXiphComment() ? static_cast<TagLib::Tag*>(flac->xiphComment()) : ref.tag();
    read_flac_pictures(flac->pictureList(), set.pictures);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    tag = mp4->tag();
    if (mp4->tag()) read_mp4_pictures(mp4->tag(), set.pictures);
  } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    tag = vorbis->tag();
    if (vorbis->tag()) read_flac_pictures(vorbis->tag()->pictureList(), set.pictures);
  } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    tag = opus->tag();
    if (opus->tag()) read_flac_pictures(opus->tag()->pictureList(), set.pictures);
  } else {
    tag = ref.tag();
  }
  if (tag) read_tag_fields(tag, set);
  return set;
}

TagSet select_tags(const TagMap& source_tags, const std::vector<Picture>& source_pictures, const TagPolicy& policy) {
  TagSet set;
  // Each policy alternative has its own branch, chosen at compile time. An alternative without a
  // branch still compiles and yields an empty set, which makes write_tags leave the file without
  // tags.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TagsKeep>) {
          set.tags = source_tags;
          set.pictures = source_pictures;
        } else if constexpr (std::is_same_v<P, TagsAllow>) {
          std::vector<std::string> allowed;
          // Allowed names may be written loosely, such as "Album-Artist", so they are normalised;
          // the source keys are compared as they stand and are expected in normal form.
          for (const auto& k : p.keys) allowed.push_back(normalise_tag_key(k));
          auto has = [&](std::string_view k) { return std::find(allowed.begin(), allowed.end(), k) != allowed.end(); };
          for (const auto& [key, value] : source_tags)
            if (has(key)) set.tags[key] = value;
          for (const auto& picture : source_pictures) {
            // "cover_art" admits pictures of every kind, while the other three names admit one
            // kind each. With only "cover_front" allowed, a back cover is left out.
            const bool admitted = has("cover_art") || (picture.kind == PictureKind::FrontCover && has("cover_front")) ||
                                  (picture.kind == PictureKind::BackCover && has("cover_back")) ||
                                  (picture.kind == PictureKind::Other && has("picture"));
            if (admitted) set.pictures.push_back(picture);
          }
        } else if constexpr (std::is_same_v<P, TagsReplace>) {
          set.tags = p.tags;
          set.pictures = p.pictures;
        } else if constexpr (std::is_same_v<P, TagsMerge>) {
          set.tags = source_tags;
          // The policy's values win: a source title "A" and a policy title "B" give "B", while
          // source keys that the policy does not name are kept. Pictures follow the same rule by
          // kind.
          for (const auto& [key, value] : p.tags) set.tags[key] = value;
          set.pictures = source_pictures;
          for (const auto& picture : p.pictures) set_picture(set.pictures, picture);
        }
      },
      policy);
  return set;
}

void strip_tags(const fs::path& output) {
  const ExtensionRule* rule = rule_for(output);
  if (!rule) return;
  // Types go one by one in the rule's order, each opening the file afresh. The results are not
  // looked at, so a type that cannot be removed does not keep the next from being tried.
  for (TagType type : rule->removed) remove_tag(output, rule->extension, type);
}

common::Result<void> write_tags(const fs::path& output, const TagMap& source_tags,
                                const std::vector<Picture>& source_pictures, const TagPolicy& policy) {
  const ExtensionRule* rule = rule_for(output);
  if (!rule) return {};
  const TagSet set = select_tags(source_tags, source_pictures, policy);
  // Stripping has to come before writing, because the writers add to whatever tag they find. It
  // also runs for an empty set, so a policy that selects nothing still leaves the file stripped.
  strip_tags(output);
  if (set.tags.empty() && set.pictures.empty()) return {};
  switch (rule->written) {
    case TagType::Id3v2:
      // AIFF keeps its ID3v2 tag in a chunk inside the container. The MPEG writer would put it in
      // front of the file, where the AIFF header has to be, so these two extensions take their own
      // path.
      if (rule->extension == "aif" || rule->extension == "aiff") return write_aiff(output, set);
      return write_id3v2(output, set);
    case TagType::RiffInfo:
      return write_riff_info(output, set);
    case TagType::Vorbis:
      return write_vorbis(output, set);
    case TagType::Mp4:
      return write_mp4(output, set);
    // The remaining types appear only in removal lists; no rule names them as the type to write.
    default:
      break;
  }
  return {};
}

}  // namespace velmora::dozozuva
