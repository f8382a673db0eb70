// Feeds any bytes to the shelf reader as a shelf text. It must answer with a shelf or a
// sentence, never crash or hang, and a shelf it accepts must keep its own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kuvo/shelf.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view address = "https://host.example/shelves/list.yaml";
  constexpr std::string_view base = "https://host.example/shelves/";

  auto shelf = kuvo::parse_shelf(text, address);
  if (shelf) {
    require(!shelf->name.empty());
    require(shelf->entries.size() >= 1 && shelf->entries.size() <= 50);
    for (const kuvo::ShelfEntry& entry : shelf->entries) {
      require(kuvo::is_shelf_recipe_name(entry.file_name));
      require(entry.address == std::string(base) + entry.file_name);
      require(!kuvo::own_shelf_recipe(entry.address));
    }
  } else {
    require(!shelf.error().empty());
  }

  // The name rule and the own-shelf test on the raw bytes as well.
  const bool name_passes = kuvo::is_shelf_recipe_name(text);
  if (name_passes) require(text.ends_with(".yaml") || text.ends_with(".yml"));
  (void)kuvo::own_shelf_recipe(text);
  return 0;
}
