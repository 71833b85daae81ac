// Fuzz builds only: the readers' log lines go nowhere (the log pipeline is
// not part of what is fuzzed).
#include "common/log.h"

namespace common::log {

bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace common::log
