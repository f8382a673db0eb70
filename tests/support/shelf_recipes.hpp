#pragma once
// Helpers of the shelf and recipe-command tests: small recipe texts that pass every check,
// and a stand-in for the maker's website, which these tests may not reach.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace kuvo::test {

// A recipe of format 1 with one container "vorlet-<id>", one volume "vorlet-<id>-data"
// mounted at /data and the given port, name and category.
std::string shelf_recipe_text(const std::string& id, std::uint16_t port,
                              const std::string& name = "Whoami",
                              const std::string& category = "Testing");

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
