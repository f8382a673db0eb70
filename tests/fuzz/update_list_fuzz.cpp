// Feeds arbitrary bytes to the latest-version list reader and the version order, and
// checks what they promise: any entry that comes back is within every limit and for the
// platform asked for, and the order of two versions is the same read either way round.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kuvo/update.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text.size() == 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view platform : {std::string_view("linux-x86_64"),
                                          std::string_view("macos-arm64")}) {
    const auto read = kuvo::read_version_list(text, platform);
    if (read && *read) {
      const kuvo::UpdateEntry& entry = **read;
      check(entry.platform == platform);
      check(kuvo::is_version_number(entry.version));
      check(entry.size >= 1 && entry.size <= kuvo::largest_update_size);
      check(lower_hex(entry.sha256));
      check(!entry.file_name.empty() && entry.file_name.size() <= 120);
      check(entry.file_name.front() != '.' && entry.file_name.front() != '-');
      check(entry.file_name.find('/') == std::string::npos);
      (void)kuvo::is_newer_version(entry.version, "0.2.0-alpha.15");
    }
  }

  // Two versions from the input, split at its first line feed.
  const std::size_t split = text.find('\n');
  const std::string_view first = text.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? "" : text.substr(split + 1);
  const kuvo::Version a = kuvo::parse_version(first);
  const kuvo::Version b = kuvo::parse_version(second);
  const auto forward = kuvo::compare_versions(a, b);
  const auto backward = kuvo::compare_versions(b, a);
  check((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
  check(kuvo::compare_versions(a, a) == 0);
  return 0;
}
