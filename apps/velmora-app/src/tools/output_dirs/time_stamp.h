#pragma once
// The time stamps that run folders and output files carry in their names:
// "20250314_0905" to the minute, "20250314_093012" to the second.
//
//   run_folder = fmt::format("{}_{}", stem, local_time_stamp(now, StampPrecision::Second));

#include <chrono>
#include <ctime>
#include <string>

namespace velmora::app::tools {

enum class StampPrecision { Minute, Second };

// "%Y%m%d_%H%M" (Minute) or "%Y%m%d_%H%M%S" (Second) of `time` as given.
std::string time_stamp(const std::tm& time, StampPrecision precision);

// `when` in the local time zone (every field zero when it cannot be converted).
std::tm local_time(std::chrono::system_clock::time_point when);

// time_stamp(local_time(when), precision).
std::string local_time_stamp(std::chrono::system_clock::time_point when, StampPrecision precision);

}  // namespace velmora::app::tools
