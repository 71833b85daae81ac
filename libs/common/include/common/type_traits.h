#pragma once
// Type traits the JSON records and the command router share.

#include <optional>
#include <type_traits>

namespace common {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

}  // namespace common
