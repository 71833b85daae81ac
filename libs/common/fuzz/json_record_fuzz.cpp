// libFuzzer entry over the JSON record reader: any text reads as a record or
// fails with a message, and a record that reads is written back to text that
// reads again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace {

enum class Mode { Fast, Careful };

struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
};

// One record mixes a bounded integer, a float, a flag, an enum, nested records and lists, so a
// single input can reach many field readers.
struct Outer {
  std::uint16_t port = 0;
  double ratio = 0;
  bool on = false;
  std::optional<std::string> note;
  std::vector<Inner> items;
  Mode mode = Mode::Fast;
  std::vector<std::uint8_t> bytes;
  // The outer optional stands for a missing list and the inner for a missing element, so no list,
  // an empty list and a list of one empty element stay distinct.
  std::optional<std::vector<std::optional<std::uint64_t>>> sizes;
};

}  // namespace

// Specializations of a common::json template cannot be declared inside the unnamed namespace
// above, so they stand after it.
template <>
struct common::json::VariantsOf<Mode> {
  static const Variants<Mode>& get() {
    static const Variants<Mode> variants{{"fast", Mode::Fast}, {"careful", Mode::Careful}};
    return variants;
  }
};

template <>
struct common::json::RecordOf<Inner> {
  static const Record<Inner>& get() {
    static const auto record = Record<Inner>("Inner").required("name", &Inner::name).optional("count", &Inner::count);
    return record;
  }
};

template <>
struct common::json::RecordOf<Outer> {
  static const Record<Outer>& get() {
    // Built on the first call and kept for later inputs; the optional() entries are the
    // std::optional members.
    static const auto record = Record<Outer>("Outer")
                                   .required("port", &Outer::port)
                                   .required("ratio", &Outer::ratio)
                                   .required("on", &Outer::on)
                                   .optional("note", &Outer::note)
                                   .required("items", &Outer::items)
                                   .required("mode", &Outer::mode)
                                   .required("bytes", &Outer::bytes)
                                   .optional("sizes", &Outer::sizes);
    return record;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input has no terminating zero, so the view carries its length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = common::json::parse_text(text);
  // Only run to catch crashes; a failed parse is fine here.
  if (tree) (void)tree->to_json();
  auto first = common::json::read_record<Outer>(text);
  if (!first) {
    if (first.error().message.empty()) std::abort();  // every failure says why
    return 0;
  }
  const std::string written = common::json::write_record_text(*first);
  auto again = common::json::read_record<Outer>(written);
  if (!again) std::abort();
  // Outer has no equality operator, so the two written texts are compared instead.
  if (common::json::write_record_text(*again) != written) std::abort();
  return 0;
}
