#pragma once
// The recipes the user added: one "<id>.yaml" file each in the recipes folder of the data
// folder, kept exactly as given or fetched, and for a recipe fetched from the web a
// "<id>.from" file with its address and the fingerprint of the fetched text. A recipe
// that cannot be used is never fatal: it is left out with one problem line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/recipe.hpp"

namespace kuvo {

// The largest recipe text, in bytes; a larger one is refused, never cut. It is the most
// the YAML reader takes.
inline constexpr std::size_t largest_recipe_text = max_yaml_text_bytes;

// One added-recipe file as a load found it: its name in the recipes folder, which file
// it is, its size and its last changes (nanoseconds since 1970).
struct RecipeFileMark {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const RecipeFileMark&, const RecipeFileMark&) = default;
};

// What the recipes folder held when a list was loaded: the marks of its files in load
// order. While the folder holds the same files with the same marks, a load would give the
// same recipes again. Not `usable` when that cannot be told from the marks: a file that
// is not a regular file (a pipe reads otherwise each time), or one changed so shortly
// before the load that a change after it could leave its marks as they were.
struct RecipeFolderMarks {
  bool usable = false;
  std::vector<RecipeFileMark> files;
};

// The recipes a program works with: the built-in ones in their order, then the usable
// added ones in file-name order; and one problem line per added file that was left out.
struct RecipeList {
  std::vector<Recipe> recipes;
  std::vector<std::string> problems;
  RecipeFolderMarks marks{};  // of the recipes folder the list was loaded from
};

// Recipes a caller loaded from the data folder with load_recipes and holds still, with the
// marks of that load, for an add to vet against while the folder is unchanged. Without
// marks an add reads the folder anew.
struct LoadedRecipes {
  std::span<const Recipe> recipes;
  const RecipeFolderMarks* marks = nullptr;
};

// A recipe text that may join the list; `replaces` when the list it was vetted against
// holds an added recipe with the same id, which keeping it replaces.
struct VettedRecipe {
  Recipe recipe;
  bool replaces = false;
};

// "<data>/recipes".
std::filesystem::path recipes_folder(const std::filesystem::path& data_folder);
// "<data>/recipes/<id>.yaml".
std::filesystem::path recipe_file_path(const std::filesystem::path& data_folder, std::string_view id);
// "<data>/recipes/<id>.from".
std::filesystem::path origin_file_path(const std::filesystem::path& data_folder, std::string_view id);

// One step over a folder listing: the path of the next entry whose extension is exactly
// "yaml" (the part after the last "." of the name, when that "." is not its first
// character), or none at the end. Entries that cannot be read are skipped; the entry's
// type is not looked at.
std::optional<std::filesystem::path> list_recipe_files(std::filesystem::directory_iterator& listing);

// Every CR LF pair made one LF; a CR that is not followed by LF stays.
std::string normalize_line_ends(std::string_view text);
// 16 lower-case hexadecimal digits of FNV-1a 64 over the text with normalized line ends.
std::string recipe_fingerprint(std::string_view text);

// The address in the recipe's origin file while the kept text (line ends aside) is still
// the text that was fetched from it; else the empty text.
std::string read_recipe_origin(const std::filesystem::path& data_folder, std::string_view id,
                               std::string_view text);

// Whether the text is a recipe that may join `recipes` (in list order): it parses, takes
// no built-in id, and shares no port, container name or volume name with another recipe.
std::expected<VettedRecipe, std::string> vet_recipe_text(std::string_view text,
                                                         std::span<const Recipe> recipes);

// The built-in recipes, then the usable files of the recipes folder, with the marks of
// those files. Never fails.
RecipeList load_recipes(const std::filesystem::path& data_folder);

// The add and forget operations below and the origin's adoption each hold the lock of
// the data folder from the first read to the last write, so that another program (the
// tray beside a command) changing the folder at the same time never makes a reported
// success untrue.

// Vets the text against the recipes on disk now and keeps it as "<id>.yaml". The recipes
// on disk are the `loaded` ones while the folder holds the files they were loaded from,
// unchanged; otherwise (or without `loaded`) the folder is loaded again.
std::expected<VettedRecipe, std::string> add_recipe(std::string_view text,
                                                    const std::filesystem::path& data_folder,
                                                    const LoadedRecipes& loaded = {});
// add_recipe for a text the user gave (a file or a pasted text): any origin file of the
// id goes, since the kept text no longer came from that address.
std::expected<VettedRecipe, std::string> add_recipe_text(std::string_view text,
                                                         const std::filesystem::path& data_folder,
                                                         const LoadedRecipes& loaded = {});
// add_recipe for a text fetched from `address`, recording the address in the origin file;
// the result carries the origin when it could be recorded.
std::expected<VettedRecipe, std::string> add_recipe_from_address(
    std::string_view text, const std::filesystem::path& data_folder, std::string_view address,
    const LoadedRecipes& loaded = {});

// Records `address` as the origin of the added recipe `id` when the kept text is, line
// ends aside, the text fetched from there and it has no valid origin yet (it was added
// from a shelf without one). True when the origin file was written.
bool adopt_recipe_origin(const std::filesystem::path& data_folder, std::string_view id,
                         std::string_view fetched, std::string_view address);

// Deletes the recipe's file and its origin file. Built-in recipes stay.
std::expected<void, std::string> forget_recipe(const Recipe& recipe,
                                               const std::filesystem::path& data_folder);

}  // namespace kuvo
