#pragma once
// A container opened on a user's file through the descriptor that
// common::open_regular_file checked, never by the file's name: FFmpeg reads
// and seeks that descriptor through a reader of ours, so a FIFO, a device or
// a folder is refused before FFmpeg sees it, and a file swapped in after the
// check is never read. The name only hints the container (its extension).
// A container cannot make us open any other path either (playlists,
// references to outside data): such opens are refused.
//
// Shared by the conversion engine's decoder and the general decoder of
// whole files; header-only, as the two are separate libraries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "common/regular_file.h"
#include "ffmpeg/handles.h"

namespace velmora::dozozuva::decode {

struct FileInputError {
  enum class Step : std::uint8_t {
    Open,   // the file cannot be opened or is not a regular file: `open`
    Probe,  // no container reader recognises it: `av_code`
  };
  Step step = Step::Open;
  common::OpenFileError open;
  int av_code = 0;
};

class FileInput {
 public:
  // Opens the file and the container's header (no stream information yet).
  // `max_packet_bytes` (when set) lets the PCM containers that have the
  // setting (WAV, Wave64) hand over their samples in packets up to that size
  // instead of FFmpeg's default 4 KiB.
  static std::expected<std::unique_ptr<FileInput>, FileInputError> open(const std::filesystem::path& path,
                                                                        int max_packet_bytes = 0) {
    auto file = common::open_regular_file(path);
    if (!file) return std::unexpected(FileInputError{.step = FileInputError::Step::Open, .open = file.error()});
    std::unique_ptr<FileInput> input(new FileInput(std::move(*file)));
    if (int rc = input->open_container(path, max_packet_bytes); rc < 0) {
      return std::unexpected(FileInputError{.step = FileInputError::Step::Probe, .av_code = rc});
    }
    return input;
  }

  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  // The container goes first, then our reader, then the descriptor.
  ~FileInput() {
    format_.reset();
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  AVFormatContext* format() const { return format_.get(); }
  // The file's size when it was opened.
  std::uint64_t file_size() const { return file_.size; }
  // The checked descriptor, for positioned reads (pread) that leave FFmpeg's
  // place in the file alone.
  int descriptor() const { return file_.fd.get(); }

 private:
  static constexpr int kBufferBytes = 64 * 1024;

  explicit FileInput(common::RegularFile file) : file_(std::move(file)) {}

  int open_container(const std::filesystem::path& path, int max_packet_bytes) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (buffer == nullptr) return AVERROR(ENOMEM);
    io_ = avio_alloc_context(buffer, kBufferBytes, 0, this, &FileInput::read, nullptr, &FileInput::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return AVERROR(ENOMEM);
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return AVERROR(ENOMEM);
    raw->pb = io_;
    raw->io_open = &FileInput::refuse_other_files;
    AVDictionary* options = nullptr;
    if (max_packet_bytes > 0) av_dict_set_int(&options, "max_size", max_packet_bytes, 0);
    // On failure FFmpeg frees the context (not our reader). Settings that the
    // container reader does not have are left in the dictionary, unused.
    const int rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return rc;
    format_.reset(raw);
    return 0;
  }

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<FileInput*>(opaque)->file_.fd.get();
    for (;;) {
      const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FileInput*>(opaque)->file_.fd.get();
    if ((whence & AVSEEK_SIZE) != 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }

  static int refuse_other_files(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }

  common::RegularFile file_;
  AVIOContext* io_ = nullptr;
  ffmpeg::FormatContextPtr format_;
};

}  // namespace velmora::dozozuva::decode
