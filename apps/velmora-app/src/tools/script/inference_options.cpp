/*
 * Appends each flag and its value as two separate words, so no value needs quoting. Precision
 * "auto", chunk_size 352800 and num_overlap 0 add just "--chunk-size" and "352800".
 */
#include "tools/script/inference_options.h"

namespace velmora::app::tools::script {

void push_inference_args(const InferenceOptions& options, std::vector<std::string>& args) {
  if (options.precision && *options.precision != "auto") {
    args.emplace_back("--precision");
    args.push_back(*options.precision);
  }
  if (options.chunk_size && *options.chunk_size != 0) {
    args.emplace_back("--chunk-size");
    args.push_back(std::to_string(*options.chunk_size));
  }
  if (options.num_overlap && *options.num_overlap != 0) {
    args.emplace_back("--num-overlap");
    args.push_back(std::to_string(*options.num_overlap));
  }
}

}  // namespace velmora::app::tools::script
