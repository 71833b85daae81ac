/*
 * Gives the tensor code its cancel check, which unwinds by exception, and its exception texts.
 */
#include <c10/util/Exception.h>

#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel {

void throw_if_cancelled(const CancelFlag& cancel) {
  // A null flag means that the run cannot be cancelled here.
  if (cancel && cancel->load()) throw Cancelled{};
}

std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}


}  // namespace ovri::quib::music::tessel
