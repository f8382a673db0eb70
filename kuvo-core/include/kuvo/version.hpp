#pragma once
#include <string_view>

namespace kuvo {
// The version this build says it is; the self-update compares the latest-version list
// against it.
inline constexpr std::string_view version = "0.2.0-alpha.15";
}  // namespace kuvo
