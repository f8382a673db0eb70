#pragma once
// The words this build passes to the shared library. Everything that differs between
// the platforms the programs are built for is chosen here, from the build target, and
// nowhere else; the library itself compares these words at run time so that every
// branch stays built and testable on any machine.
#include <string_view>

namespace kuvo::platform {

#if defined(__APPLE__)
inline constexpr std::string_view os_word = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view os_word = "windows";
#else
inline constexpr std::string_view os_word = "linux";
#endif

// The platform column of the latest-version list that this build may install.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view update_platform = "macos-arm64";
#elif defined(__APPLE__)
inline constexpr std::string_view update_platform = "macos-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view update_platform = "linux-arm64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view update_platform = "linux-x86_64";
#else
inline constexpr std::string_view update_platform = "unsupported";
#endif

// The program that opens an address or a folder in the user's own programs.
#if defined(__APPLE__)
inline constexpr std::string_view opener_program = "open";
#else
inline constexpr std::string_view opener_program = "xdg-open";
#endif

}  // namespace kuvo::platform
