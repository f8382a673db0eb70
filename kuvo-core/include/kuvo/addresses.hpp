#pragma once
// Every address on the maker's website, kept in one place.
#include <string>
#include <string_view>

namespace kuvo::addresses {

inline constexpr std::string_view website = "https://kuvo.veltmar.ai";
// A lesson of the course site: course_base followed by the lesson's id.
inline constexpr std::string_view course_base = "https://kuvo.veltmar.ai/course/";
inline constexpr std::string_view own_shelf = "https://kuvo.veltmar.ai/shelf/shelf.yaml";
inline constexpr std::string_view latest_list = "https://kuvo.veltmar.ai/kuvo/latest.txt";
inline constexpr std::string_view download_page = "https://kuvo.veltmar.ai/download";
inline constexpr std::string_view help_page = "https://kuvo.veltmar.ai/help";
inline constexpr std::string_view podman_website = "https://podman.io";

inline std::string lesson(std::string_view id) {
  return std::string(course_base) + std::string(id);
}

}  // namespace kuvo::addresses
