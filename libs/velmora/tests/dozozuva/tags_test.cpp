/*
 * Tests how tags and pictures are chosen, written to encoded files and read back. Most tests use
 * the Tags fixture: sox makes a short tone, ffmpeg encodes it, write_tags applies a policy to the
 * source tags, and either read_tags or an outside reader looks at the result. select_tags and the
 * key helpers are also tested on their own, without audio files. One test runs a complete job
 * through the engine to see what a failure in the tag writer leaves on disk.
 */
#include "velmora/dozozuva/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/runtime.h"
#include "support/audio_fixtures.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/engine.h"

namespace {

using namespace velmora::dozozuva;
using dozozuva_test::must_run;
namespace fs = std::filesystem;

// The keys are already in normalised form, so they can be compared directly with what read_tags
// returns. year agrees with the start of date, because the reader reports a year even for a file
// that was given only a date. The non-ASCII album shows whether text encoding survives each tag
// format.
const TagMap kSourceTags = {{"album", "Album Ä"},    {"album_artist", "Band"}, {"artist", "Singer"},
                            {"comment", "Notes"},    {"composer", "Writer"},   {"date", "2024-05-01"},
                            {"disc", "1"},           {"disc_total", "2"},      {"genre", "Rock"},
                            {"title", "Song Title"}, {"track", "7"},           {"track_total", "12"},
                            {"year", "2024"}};

// The data is 64 equal bytes, not a real image, so these tests rely on pictures being carried
// without decoding. The fill value tells two pictures of the same kind apart when they are
// compared.
Picture picture(PictureKind kind, std::uint8_t fill) {
  return Picture{
      .data = std::vector<std::uint8_t>(64, fill), .mime_type = "image/png", .description = "d", .kind = kind};
}

// Lets ffprobe's output be compared without depending on the order in which it lists tags. getline
// adds no empty entry for a final newline, so "b\na\n" gives {"a", "b"}.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class Tags : public ::testing::Test {
 protected:
  fs::path make_wav(const std::string& name) {
    const fs::path p = dir_ / name;
    // The options before -n describe sox's null input, and those after it the output file. The
    // result is 0.3 s of 16-bit stereo, 13230 frames.
    must_run(
        {"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "16", p.string(), "synth", "0.3", "sine", "440"});
    return p;
  }
  // An encoded file of the given extension, made from a WAV by ffmpeg.
  fs::path make(const std::string& name) {
    // The prefix and added suffix keep the source apart from the result even when the result is a
    // WAV too: "a.wav" comes from "src_a.wav.wav". The source stays in the directory, which
    // matters to tests that list it.
    const fs::path wav = make_wav("src_" + name + ".wav");
    const fs::path p = dir_ / name;
    if (p.extension() != ".wav")
      must_run({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), p.string()});
    else
      fs::copy_file(wav, p, fs::copy_options::overwrite_existing);
    return p;
  }
  test_support::TempDir dir_;
};

// What write_tags puts in reads back through read_tags with the same keys and
// values, for every output type that carries them.
TEST_F(Tags, WrittenTagsReadBack) {
  struct Row {
    const char* file;
    bool pictures;
    // The WAV row gives up four of the 13 source keys and has to return the other nine unchanged.
    std::vector<std::string> absent;  // keys the tag type has no field for
  } rows[] = {
      {"a.mp3", true, {}},
      {"a.flac", true, {}},
      {"a.wav", false, {"album_artist", "composer", "disc", "disc_total"}},
  };
  // Two kinds in a fixed order: the vector comparison below also fails if the pictures come back
  // swapped.
  const std::vector<Picture> pictures = {picture(PictureKind::FrontCover, 1), picture(PictureKind::BackCover, 2)};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path out = make(row.file);
    ASSERT_TRUE(write_tags(out, kSourceTags, pictures, TagsKeep{}));
    auto back = read_tags(out);
    ASSERT_TRUE(back) << back.error().message;
    TagMap expected = kSourceTags;
    // Works on a copy, so kSourceTags stays whole for the next row.
    for (const auto& key : row.absent) expected.erase(key);
    EXPECT_EQ(back->tags, expected);
    // Pictures are handed to the WAV writer as well; the write has to succeed although none of
    // them read back.
    EXPECT_EQ(back->pictures, row.pictures ? pictures : std::vector<Picture>{});
  }
}

// Independent readers see the same tags: mutagen for MP3 and FLAC, ffprobe for WAV.
TEST_F(Tags, IndependentReadersSeeTheTags) {
  const fs::path mp3 = make("x.mp3"), flac = make("x.flac"), wav = make("x.wav");
  const std::vector<Picture> front = {picture(PictureKind::FrontCover, 7)};
  // All three files get the same set, so differences in the expectations below come from the tag
  // formats and the readers alone.
  for (const auto& p : {mp3, flac, wav}) ASSERT_TRUE(write_tags(p, kSourceTags, front, TagsKeep{}));
  const std::string mutagen = dozozuva_test::python(R"(
import sys, mutagen
from mutagen.id3 import ID3
from mutagen.flac import FLAC
i = ID3(sys.argv[1])
print(i['TIT2'].text[0], '|', i['TPE1'].text[0], '|', i['TPE2'].text[0], '|', i['TCOM'].text[0], '|', i['TRCK'].text[0], '|', i['TPOS'].text[0], '|', str(i['TDRC'].text[0]), '|', int(i.getall('APIC')[0].type), len(i.getall('APIC')[0].data))
f = FLAC(sys.argv[2])
print(f['title'][0], '|', f['album'][0], '|', f['tracknumber'][0], '|', f['tracktotal'][0], '|', f['date'][0], '|', int(f.pictures[0].type), len(f.pictures))
)",
                                                    {mp3.string(), flac.string()});
  // ID3 keeps a number and its total in one frame, hence 7/12 and 1/2, while FLAC has separate
  // tracknumber and tracktotal fields. The MP3 line ends with picture type 3, the front cover, and
  // its 64 data bytes; the FLAC line ends with type 3 and a count of one picture.
  EXPECT_EQ(mutagen,
            "Song Title | Singer | Band | Writer | 7/12 | 1/2 | 2024-05-01 | 3 64\n"
            "Song Title | Album Ä | 7 | 12 | 2024-05-01 | 3 1\n");
  const auto probe =
      must_run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title,artist,album,genre,comment,date,track",
                "-of", "default=nw=1", wav.string()});
  EXPECT_EQ(
      sorted_lines(probe.out),
      sorted_lines("TAG:title=Song Title\nTAG:artist=Singer\nTAG:album=Album Ä\nTAG:genre=Rock\nTAG:comment=Notes\n"
                   "TAG:date=2024-05-01\nTAG:track=7/12\n"));
  // A second reader for the MP3, which also maps the ID3 frames for band and composer to ffprobe's
  // own key names.
  const auto mp3_probe = must_run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title,album_artist,composer",
                                   "-of", "default=nw=1", mp3.string()});
  EXPECT_EQ(sorted_lines(mp3_probe.out),
            sorted_lines("TAG:title=Song Title\nTAG:album_artist=Band\nTAG:composer=Writer\n"));
}

TEST_F(Tags, ReadsTagsMadeByFfmpeg) {
  const fs::path wav = make_wav("m.wav");
  const fs::path mp3 = dir_ / "m.mp3";
  // The odd spellings are deliberate input: numbers are parsed and printed again, so "07" reads
  // back as "7" and "+3" as "3".
  must_run({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-metadata", "title=T", "-metadata", "track=07",
            "-metadata", "date=2024-05-01", "-metadata", "disc=+3", mp3.string()});
  auto tags = read_tags(mp3);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->tags.at("title"), "T");
  EXPECT_EQ(tags->tags.at("track"), "7");
  EXPECT_EQ(tags->tags.at("disc"), "3");
  EXPECT_EQ(tags->tags.at("date"), "2024-05-01");
  // No year was given to ffmpeg; it is derived from the date.
  EXPECT_EQ(tags->tags.at("year"), "2024");

  // The temporary stream closes at the end of this statement, so the text is on disk before
  // read_tags opens the file.
  std::ofstream(dir_ / "bad.xyz") << "nothing";
  auto bad = read_tags(dir_ / "bad.xyz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "decode error in oathkeeper: the tag library cannot read this file");
}

TEST_F(Tags, PoliciesSelectTheSet) {
  const std::vector<Picture> source_pictures = {picture(PictureKind::FrontCover, 1), picture(PictureKind::Other, 3)};
  // Allow lists are normalised before matching: " Title " selects title, and "Cover-Art" becomes
  // cover_art, which lets pictures of both kinds through. cover_front admits the front cover
  // alone, and a list with no picture key drops the pictures. Replace ignores the source entirely.
  struct Row {
    const char* name;
    TagPolicy policy;
    TagMap tags;
    std::vector<Picture> pictures;
  } rows[] = {
      {"keep", TagsKeep{}, kSourceTags, source_pictures},
      {"strip", TagsStrip{}, {}, {}},
      {"allow, normalised keys", TagsAllow{{" Title ", "Cover-Art"}}, {{"title", "Song Title"}}, source_pictures},
      {"allow without picture keys", TagsAllow{{"artist"}}, {{"artist", "Singer"}}, {}},
      {"allow front cover only", TagsAllow{{"cover_front"}}, {}, {picture(PictureKind::FrontCover, 1)}},
      {"replace",
       TagsReplace{{{"title", "New"}}, {picture(PictureKind::BackCover, 9)}},
       {{"title", "New"}},
       {picture(PictureKind::BackCover, 9)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TagSet set = select_tags(kSourceTags, source_pictures, row.policy);
    EXPECT_EQ(set.tags, row.tags);
    EXPECT_EQ(set.pictures, row.pictures);
  }
  // Merge: policy values win; a front cover replaces in place, a back cover is appended.
  const TagSet merged =
      select_tags(kSourceTags, source_pictures,
                  TagsMerge{{{"title", "Merged"}, {"mood", "calm"}},
                            {picture(PictureKind::FrontCover, 5), picture(PictureKind::BackCover, 6)}});
  // The result holds a value replaced by the policy, a key that only the policy has and a key that
  // only the source has. Among the pictures, fill 5 takes the place of fill 1, Other keeps its
  // position, and the back cover, with no match in the source, goes last.
  EXPECT_EQ(merged.tags.at("title"), "Merged");
  EXPECT_EQ(merged.tags.at("mood"), "calm");
  EXPECT_EQ(merged.tags.at("artist"), "Singer");
  EXPECT_EQ(merged.pictures, std::vector<Picture>({picture(PictureKind::FrontCover, 5), picture(PictureKind::Other, 3),
                                                   picture(PictureKind::BackCover, 6)}));
}

TEST_F(Tags, StripAndUntouchedOutputs) {
  // Strip (and keep with a tagless source) removes the listed tag types.
  const fs::path mp3 = make("s.mp3");
  // Tags are written first so that the strip has something to remove; an MP3 without them would
  // pass the check below whatever strip did.
  ASSERT_TRUE(write_tags(mp3, kSourceTags, {}, TagsKeep{}));
  ASSERT_TRUE(write_tags(mp3, kSourceTags, {}, TagsStrip{}));
  EXPECT_TRUE(read_tags(mp3)->tags.empty());
  // Opus and unknown outputs are left byte for byte.
  const fs::path opus = dir_ / "x.opus";
  // These five bytes are no valid Opus file, so an attempt to parse or rewrite them would show up
  // as an error or as changed content.
  const std::vector<char> record = {3, 0, 'a', 'b', 'c'};
  std::ofstream(opus, std::ios::binary).write(record.data(), 5);
  ASSERT_TRUE(write_tags(opus, kSourceTags, {}, TagsKeep{}));
  EXPECT_EQ(dozozuva_test::read_bytes(opus), std::vector<std::uint8_t>({3, 0, 'a', 'b', 'c'}));
  // Numbers that do not parse are not written.
  const fs::path flac = make("n.flac");
  // The bad number does not fail the write: "7a" is skipped and the title still goes in.
  ASSERT_TRUE(write_tags(flac, {{"track", "7a"}, {"title", "x"}}, {}, TagsKeep{}));
  EXPECT_EQ(read_tags(flac)->tags, TagMap({{"title", "x"}}));
}

// An "m4a" job writes an ADTS stream, which cannot hold an MP4 tag: the job
// fails in the tag writer with the audio already on disk.
TEST_F(Tags, M4aOutputCannotHoldItsTag) {
  const fs::path src = make("t.mp3");
  // Gives the source a tag, so that the job has one to carry over to its output.
  ASSERT_TRUE(write_tags(src, {{"title", "x"}}, {}, TagsKeep{}));
  common::Runtime rt({.workers = 2});
  auto engine = new_dozozuva_engine();
  auto job = JobBuilder().input(FilePath{src}).output(FilePath{dir_ / "o.m4a"}).profile(21).build();
  // get waits for the job to finish, so the directory listed below is in its final state.
  auto report = run_dozozuva_job(rt, *engine, std::move(*job)).get();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "encode error in oathkeeper: the output file cannot hold an MP4 ilst tag");
  // A failed job leaves nothing at its output, nor its hidden part beside it.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. The two names expected are the MP3 source and the
  // WAV that make built it from.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"src_t.mp3.wav", "t.mp3"}));
}

TEST(TagKeys, NormaliseAndItemText) {
  // Normalising trims the ends, lowers the case and turns "-" into "_".
  EXPECT_EQ(normalise_tag_key("  Cover-Art "), "cover_art");
  EXPECT_EQ(normalise_tag_key("ALBUM-ARTIST"), "album_artist");
  TagMap map;
  insert_tag(map, " Title", "a");
  // Both spellings normalise to the same key, so the later value replaces the earlier one and a
  // single entry remains.
  insert_tag(map, "title", "b");
  EXPECT_EQ(map, TagMap({{"title", "b"}}));
  const std::vector<TagItem> items = {
      {"ARTIST", "  Singer  "}, {"TITLE", "   "}, {"PIC", std::nullopt}, {"ARTIST", "x"}};
  // The first ARTIST item wins and is trimmed. The lines after it show that blank text, an item
  // without text and an absent key give the same empty result.
  EXPECT_EQ(tag_item_text(items, "ARTIST"), "Singer");
  EXPECT_EQ(tag_item_text(items, "TITLE"), std::nullopt);
  EXPECT_EQ(tag_item_text(items, "PIC"), std::nullopt);
  EXPECT_EQ(tag_item_text(items, "ALBUM"), std::nullopt);
}

}  // namespace
