/*
 * Lays out a length prefix, a JSON header and the tensor data in that order. Offsets come from the
 * running size of the data block, so generated headers are contiguous from 0, while an override
 * can describe a layout that the bytes contradict.
 */
#pragma once
// Builds safetensors bytes in memory for tests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tessel_test {

struct BuiltTensor {
  std::string name;
  std::string dtype = "F32";
  std::vector<std::uint64_t> shape;
  std::vector<std::byte> data;
};

inline std::vector<std::byte> f32_bytes(const std::vector<float>& values) {
  std::vector<std::byte> out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Tensors laid out in the given order; the header may be replaced verbatim.
inline std::vector<std::byte> build_safetensors(const std::vector<BuiltTensor>& tensors,
                                                const std::string& header_override = {}) {
  // An ordered object keeps the tensors' insertion order in the dumped header; a plain json object
  // would sort them by name.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::vector<std::byte> data;
  for (const auto& t : tensors) {
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.data.size()}}};
    data.insert(data.end(), t.data.begin(), t.data.end());
  }
  std::string text = header_override.empty() ? header.dump() : header_override;
  std::vector<std::byte> out(8);
  std::uint64_t n = text.size();
  // Low byte first whatever the host: a length of 300 starts 0x2c, 0x01, then six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((n >> (8 * i)) & 0xff);
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace tessel_test
