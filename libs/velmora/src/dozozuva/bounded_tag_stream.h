#pragma once
// A file as the tag library reads it, within bounds. Tags and chunk lists
// are outside input: the library reads a chunk or a tag whole, as large as
// its header claims (a LIST chunk of 2 GiB, an ID3 tag of 256 MiB), and
// walks every chunk it finds (a million empty ones). Through this stream a
// read beyond the bounds gets nothing, as at the end of the file, and marks
// the stream spent: what the library made of the file then is not to be used.
//
//   BoundedTagStream bounded(file_stream);
//   TagLib::RIFF::WAV::File wav(&bounded);
//   if (bounded.spent()) return no_tags();

#include <taglib/tiostream.h>

#include <algorithm>

namespace velmora::dozozuva {

// Bytes and reads one file's tags may take.
inline constexpr unsigned long kTagBytes = 32ul << 20;
inline constexpr unsigned kTagReads = 4096;

class BoundedTagStream final : public TagLib::IOStream {
 public:
  explicit BoundedTagStream(TagLib::IOStream& file) : file_(file) {}

  // A fresh budget from the start of the file, for the next reader tried.
  void restart() {
    bytes_left_ = kTagBytes;
    reads_left_ = kTagReads;
    spent_ = false;
    file_.seek(0);
  }
  bool spent() const { return spent_; }

  TagLib::FileName name() const override { return file_.name(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (spent_ || reads_left_ == 0 || length > bytes_left_) {
      spent_ = true;
      return {};
    }
    --reads_left_;
    TagLib::ByteVector block = file_.readBlock(length);
    bytes_left_ -= std::min<unsigned long>(block.size(), bytes_left_);
    return block;
  }
  // Read only: tags are never written through it.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return file_.isOpen(); }
  void seek(long offset, Position p) override { file_.seek(offset, p); }
  void clear() override { file_.clear(); }
  long tell() const override { return file_.tell(); }
  long length() override { return file_.length(); }
  void truncate(long) override {}

 private:
  TagLib::IOStream& file_;
  unsigned long bytes_left_ = kTagBytes;
  unsigned reads_left_ = kTagReads;
  bool spent_ = false;
};

}  // namespace velmora::dozozuva
