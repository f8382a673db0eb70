#pragma once
// Shelves: short lists of recipe files published on the web, and the user's list of shelf
// addresses in the data folder. A shelf names itself and lists file names that lie in the
// same web folder as the shelf's own file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "kuvo/fetch.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

inline constexpr std::size_t longest_shelf_name = 60;
inline constexpr std::size_t fewest_shelf_recipes = 1;
inline constexpr std::size_t most_shelf_recipes = 50;
// The most shelves the commands and the tray let the user keep.
inline constexpr std::size_t most_shelves = 10;
// The refusal of one shelf more than most_shelves.
std::string too_many_shelves_sentence();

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

// What an offered recipe is to this installation: no recipe has its id (New), an added
// recipe with its id has the same text, line ends aside (Added), or another text, or a
// kept file that cannot be read (Changed).
enum class OfferState : std::uint8_t { New = 0, Added = 1, Changed = 2 };

// An offered recipe that was fetched and vetted: its text as fetched (so that it can be
// added without fetching it again), the vetted recipe and its state here.
struct OfferedRecipe {
  std::string text;
  VettedRecipe vetted;
  OfferState state = OfferState::New;
};

// One recipe file of a shelf: the recipe, or the sentence why it could not be fetched or
// was refused.
struct OfferOutcome {
  ShelfEntry entry;
  std::expected<OfferedRecipe, std::string> result;
};

// A shelf that was fetched and read: its name and one outcome per entry, in its order.
struct ShelfOffers {
  std::string name;
  std::vector<OfferOutcome> offers;
};

// One address of the list of shelves: what it offers, or the sentence why the shelf could
// not be fetched or read.
struct ShelfOutcome {
  std::string address;
  std::expected<ShelfOffers, std::string> result;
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
// The largest list of shelves read: a few addresses of at most 300 bytes each. A larger
// file is not read, however large, and counts as a list that cannot be read.
inline constexpr std::size_t largest_shelf_list = std::size_t{1} << 20;

// The addresses of the list of shelves, in file order. A file that cannot be read gives
// the program's own shelf alone; lines that are not fetchable addresses are skipped.
std::vector<std::string> read_shelf_list(const std::filesystem::path& data_folder);

// Writes the list whole (a temporary file in the data folder, then a rename), each
// address followed by a line feed.
std::expected<void, std::string> write_shelf_list(const std::filesystem::path& data_folder,
                                                  const std::vector<std::string>& addresses);

// One change of the list of shelves that the user asked for: an address to add, or one to
// take out.
enum class ShelfChangeKind : std::uint8_t { Add = 0, Forget = 1 };
struct ShelfChange {
  ShelfChangeKind kind = ShelfChangeKind::Add;
  std::string address;
};

// Adds the address to the list of shelves (an address listed already is no change and
// writes nothing; an eleventh is refused), or takes every copy of it out (one that is not
// listed is refused), and writes the list back. The list is read, changed and written
// under the lock of the data folder, so that changes made at the same time by the tray
// and a command all last. A list that is there but cannot be read (not UTF-8, no
// permission, a folder in its place) is left as it is and refused with a sentence that
// names the file. The sentence why nothing was changed, or why the list could not be
// written.
std::expected<void, std::string> change_shelf_list(const std::filesystem::path& data_folder,
                                                   const ShelfChange& change);

// How long one shelf and all the recipes it offers may take to fetch, in all. Each fetch
// may take up to its own time-out, so 50 recipes that trickle would otherwise hold the
// reader for many minutes. Twice a fetch's time-out lets a slow shelf text and a slow
// recipe after it both finish, and is far more than a sound shelf needs: at most 50
// recipes of 64 KiB, a few megabytes.
inline constexpr std::uint64_t shelf_fetch_seconds = 60;

// Fetches every shelf of the list of shelves and every recipe each one offers, one after
// the other, and tells what each offered recipe is here. A failed fetch never stops the
// others. `recipes` (built-in and added) are what the offers are vetted against. Each
// fetch waits at most the given time (the program's fetch time-out unless a test asks
// for less), and a shelf with all its recipes at most `shelf_seconds` (both in the
// runner's seconds): each fetch gets no more than what is left of that, and a recipe
// that was cut short or not fetched for want of time is an error that says so.
std::vector<ShelfOutcome> fetch_shelves(const ProgramRunner& runner,
                                        const std::filesystem::path& data_folder,
                                        std::span<const Recipe> recipes,
                                        std::uint64_t timeout_seconds = fetch_timeout_seconds,
                                        std::uint32_t timeout_nanos = 0,
                                        std::uint64_t shelf_seconds = shelf_fetch_seconds);

// True for the address of a recipe file directly in the web folder of the program's own
// shelf (the shelf's own address is not one).
bool own_shelf_recipe(std::string_view address);

}  // namespace kuvo
