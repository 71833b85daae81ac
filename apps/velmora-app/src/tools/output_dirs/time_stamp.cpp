/*
 * Turns a time point into local calendar fields and those into the digits used in names.
 */
#include "tools/output_dirs/time_stamp.h"

namespace velmora::app::tools {

std::string time_stamp(const std::tm& time, StampPrecision precision) {
  const char* format = precision == StampPrecision::Minute ? "%Y%m%d_%H%M" : "%Y%m%d_%H%M%S";
  char stamp[32];
  // strftime returns the length without the terminating zero, or 0 if the text does not fit;
  // "20250314_093012" takes 15 of the 32 bytes.
  const std::size_t n = std::strftime(stamp, sizeof stamp, format, &time);
  return std::string(stamp, n);
}

std::tm local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::string local_time_stamp(std::chrono::system_clock::time_point when, StampPrecision precision) {
  return time_stamp(local_time(when), precision);
}

}  // namespace velmora::app::tools
