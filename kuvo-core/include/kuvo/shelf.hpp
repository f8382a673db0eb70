#pragma once
// Shelves: short lists of recipe files published on the web, and the user's list of shelf
// addresses in the data folder. A shelf names itself and lists file names that lie in the
// same web folder as the shelf's own file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

inline constexpr std::size_t longest_shelf_name = 60;
inline constexpr std::size_t fewest_shelf_recipes = 1;
inline constexpr std::size_t most_shelf_recipes = 50;
// The most shelves the commands and the tray let the user keep.
inline constexpr std::size_t most_shelves = 10;

// One recipe file a shelf lists: its name exactly as listed, and the shelf's base
// address followed by that name.
struct ShelfEntry {
  std::string file_name;
  std::string address;
  friend bool operator==(const ShelfEntry&, const ShelfEntry&) = default;
};

struct Shelf {
  std::string name;
  std::vector<ShelfEntry> entries;  // in the order of the file
  friend bool operator==(const Shelf&, const Shelf&) = default;
};

// The five-line text shown for a text that is not a shelf at all (no final line feed).
std::string_view shelf_hint();

// Reads a shelf text fetched from `shelf_address`; the first problem is one sentence.
std::expected<Shelf, std::string> parse_shelf(std::string_view text,
                                              std::string_view shelf_address);

// True for a file name a shelf may list: a stem of 1 to 60 bytes of small letters,
// digits, ".", "_" and "-" (first a letter or digit, no "..") followed by ".yaml" or ".yml".
bool is_shelf_recipe_name(std::string_view name);

// The position of the last `character` in `text`, or none.
std::optional<std::size_t> rfind_char(std::string_view text, char character);

// The address up to and including its last "/"; the whole address when it has none.
std::string_view shelf_base_address(std::string_view address);

// "<data>/shelves".
std::filesystem::path shelf_list_path(const std::filesystem::path& data_folder);

// The addresses of the list of shelves, in file order. A file that cannot be read gives
// the program's own shelf alone; lines that are not fetchable addresses are skipped.
std::vector<std::string> read_shelf_list(const std::filesystem::path& data_folder);

// Writes the list whole (a temporary file in the data folder, then a rename), each
// address followed by a line feed.
std::expected<void, std::string> write_shelf_list(const std::filesystem::path& data_folder,
                                                  const std::vector<std::string>& addresses);

// True for the address of a recipe file directly in the web folder of the program's own
// shelf (the shelf's own address is not one).
bool own_shelf_recipe(std::string_view address);

}  // namespace kuvo
