#include "tools/mimik/rave_models.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/json.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tools/transfer/model_files.h"

namespace velmora::app::tools::mimik {

namespace {

namespace fs = std::filesystem;

// A non-negative JSON integer's low 32 bits.
std::optional<std::uint32_t> low_u32(const common::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The file's text; a file that cannot be read reads as empty: a folder, and
// a FIFO or device, which is refused unopened instead of waited on.
std::string text_or_empty(const fs::path& path) { return common::read_file(path).value_or(std::string()); }

void read_side_file(const fs::path& path, RaveModelInfo& model) {
  const auto parsed = common::json::parse(text_or_empty(path));
  if (!parsed || !parsed->is_object()) return;
  const common::Json& meta = *parsed;
  if (const auto it = meta.find("description"); it != meta.end() && it->is_string()) {
    model.description = it->get<std::string>();
  }
  if (const auto rate = low_u32(meta, "sample_rate")) model.sample_rate = *rate;
  if (const auto dims = low_u32(meta, "latent_dims")) model.latent_dims = *dims;
}

}  // namespace

common::Result<std::vector<RaveModelInfo>> list_rave_model_files(const fs::path& models_root) {
  const fs::path folder = models_root / "rave" / "torchscript";
  auto files = transfer::scan_model_files(folder, "ts", transfer::ScanErrors::Report);
  if (!files) return common::fail(files.error());
  std::vector<RaveModelInfo> models;
  for (auto& file : *files) {
    // A model is a file (or a link to one): a FIFO or a folder named "*.ts" is none.
    struct stat st {};
    if (::stat((folder / file.file_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    RaveModelInfo model{
        .name = common::lossy_utf8(file.name), .filename = common::lossy_utf8(file.file_name), .size_mb = file.size_mb};
    read_side_file(folder / (file.name + ".meta.json"), model);
    models.push_back(std::move(model));
  }
  std::ranges::stable_sort(models, {}, &RaveModelInfo::name);
  return models;
}

}  // namespace velmora::app::tools::mimik
