#pragma once
// Bringing one app from whatever state it is in to running and answering.
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo {

// megabytes / 1024 with one digit after the point, then " GB" (200 gives "0.2 GB").
std::string gigabytes_text(std::uint64_t megabytes);
// Below 1 GiB whole megabytes ("{} MB", rounded down), from there gigabytes_text.
std::string size_text(std::uint64_t bytes);
// The part of an image address before its first "/", or the whole address.
std::string image_registry(std::string_view image);

}  // namespace kuvo
