#pragma once
// A stand-in for the maker's website, which the shelf and recipe-command tests may not
// reach.
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace kuvo::test {

// A "curl" put first on PATH for the scope. Addresses on the maker's website
// (https://kuvo.veltmar.ai/...) are answered from files of a folder, by path: serve()
// puts one there; an address without a file fails as curl does for a 404. Every other
// address goes to the real curl, unchanged.
class MakerSiteCurl {
 public:
  MakerSiteCurl();
  MakerSiteCurl(const MakerSiteCurl&) = delete;
  MakerSiteCurl& operator=(const MakerSiteCurl&) = delete;

  // Answers "https://kuvo.veltmar.ai" + path (path starting with "/") with the text.
  void serve(const std::string& path, const std::string& text);

 private:
  TempDir folder_;
  std::filesystem::path site_;
  std::optional<PathPrepend> path_;
};

}  // namespace kuvo::test
