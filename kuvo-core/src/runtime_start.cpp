/*
 * Turns byte and megabyte counts into short size text for the user, and picks the part of an image
 * name before its first slash.
 */
#include "kuvo/start.hpp"

#include <cstdio>

namespace kuvo {

std::string gigabytes_text(std::uint64_t megabytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(megabytes) / 1024.0);
  return text;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
  // Below one GiB the count is whole MiB, cut down: 1,572,864 bytes is 1.5 MiB and shows as "1
  // MB". From one GiB up, 1,610,612,736 bytes is 1536 MiB and shows as "1.5 GB".
  if (bytes < gibibyte) return std::to_string(bytes / mebibyte) + " MB";
  return gigabytes_text(bytes / mebibyte);
}

std::string image_registry(std::string_view image) {
  // With no slash, find gives npos and the whole name comes back: "a/b" gives "a", "a" gives "a".
  return std::string(image.substr(0, image.find('/')));
}

}  // namespace kuvo
