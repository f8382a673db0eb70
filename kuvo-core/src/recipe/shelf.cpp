// Shelves: reading a shelf text, the user's list of shelf addresses, and the test for a
// recipe of the program's own shelf.
#include "kuvo/shelf.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ranges>

#include "kuvo/addresses.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/files.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
#include "kuvo/yaml.hpp"
#include "base/folder_lock.hpp"
#include "base/private_entries.hpp"
#include "recipe/recipe_checks.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

namespace {

using recipe_text::cat;
using recipe_text::fail;

constexpr std::string_view hint_text =
    "This is not a shelf. A shelf is a short list:\n"
    "  shelf: 1\n"
    "  name: <what it is>\n"
    "  recipes:\n"
    "    - <file name>.yaml";

std::unexpected<std::string> hint() { return fail(std::string(hint_text)); }

// 1 to 60 characters (an invalid byte counts as one), none of them a control character:
// one line of plain text, as a recipe's name is.
bool is_shelf_name(std::string_view name) {
  return !name.empty() && check_one_line_text(name, "name", longest_shelf_name).has_value();
}

bool is_small_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The whole text of a regular file, when it is valid UTF-8 and at most max_bytes long.
// Anything else in its place (a pipe, a device, a folder) counts as unreadable and is
// not waited on.
std::optional<std::string> read_regular_utf8(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
  auto text = read_small_file(path, max_bytes, true);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// What a vetted offer is here: new, or added before with the same or another text.
OfferState offer_state(const std::filesystem::path& data_folder, const VettedRecipe& vetted,
                       std::string_view fetched) {
  if (!vetted.replaces) return OfferState::New;
  auto kept = read_regular_utf8(recipe_file_path(data_folder, vetted.recipe.id),
                                largest_recipe_text);
  if (!kept) return OfferState::Changed;
  return normalize_line_ends(*kept) == normalize_line_ends(fetched) ? OfferState::Added
                                                                    : OfferState::Changed;
}

using Clock = std::chrono::steady_clock;

// The time of one shelf with all its recipes, and the time-out of each of its fetches (in
// the runner's seconds).
struct ShelfTime {
  Clock::time_point deadline;
  std::uint64_t shelf_seconds = 0;
  std::uint64_t fetch_seconds = 0;
  std::uint32_t fetch_nanos = 0;
};

std::string not_fetched_in_time(std::string_view address, std::uint64_t shelf_seconds) {
  return cat({address, " was not fetched: the shelf and its recipes took more than ",
              std::to_string(shelf_seconds), shelf_seconds == 1 ? " second" : " seconds",
              " in all. Try again later."});
}

// Fetches one address of a shelf with the fetch's own time-out, or with what is left of
// the shelf's time when that is less. A fetch that the shelf's time cut short, or that no
// time was left for, gets the sentence that says so.
std::expected<std::string, std::string> fetch_in_time(const ProgramRunner& runner,
                                                      const std::string& address,
                                                      const ShelfTime& time) {
  const Clock::duration left = time.deadline - Clock::now();
  if (left <= Clock::duration::zero()) return fail(not_fetched_in_time(address, time.shelf_seconds));
  const double left_seconds = std::chrono::duration<double>(left) /
                              std::chrono::duration<double>(runner.one_second);
  const double own_seconds =
      static_cast<double>(time.fetch_seconds) + static_cast<double>(time.fetch_nanos) / 1e9;
  if (left_seconds >= own_seconds) {
    return fetch_address(runner, address, time.fetch_seconds, time.fetch_nanos);
  }
  // Rounded up, so that a fetch stopped at its deadline ends at or after the shelf's.
  const auto left_nanos = static_cast<std::uint64_t>(std::ceil(left_seconds * 1e9));
  auto body = fetch_address(runner, address, left_nanos / 1'000'000'000,
                            static_cast<std::uint32_t>(left_nanos % 1'000'000'000));
  if (!body && Clock::now() >= time.deadline) {
    return fail(not_fetched_in_time(address, time.shelf_seconds));
  }
  return body;
}

OfferOutcome fetch_offer(const ProgramRunner& runner, const std::filesystem::path& data_folder,
                         std::span<const Recipe> recipes, const ShelfEntry& entry,
                         const ShelfTime& time) {
  auto text = fetch_in_time(runner, entry.address, time);
  if (!text) return OfferOutcome{entry, std::unexpected(std::move(text.error()))};
  auto vetted = vet_recipe_text(*text, recipes);
  if (!vetted) return OfferOutcome{entry, std::unexpected(std::move(vetted.error()))};
  const OfferState state = offer_state(data_folder, *vetted, *text);
  return OfferOutcome{entry, OfferedRecipe{std::move(*text), std::move(*vetted), state}};
}

// The addresses of a text of the list: every line that is a fetchable address, trimmed,
// in file order.
std::vector<std::string> addresses_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : std::views::split(text, '\n')) {
    lines.emplace_back(line.begin(), line.end());
  }
  std::vector<std::string> list;
  auto it = lines.begin();
  while (std::optional<std::string> address = first_fetch_address(it, lines.end())) {
    list.push_back(std::move(*address));
  }
  return list;
}

// The list of shelves; when there is no list yet, the own shelf alone. A list that is
// there but cannot be read gives the sentence why, for a change that must not take its
// place.
std::expected<std::vector<std::string>, std::string> read_shelf_list_or_why(
    const std::filesystem::path& data_folder) {
  const std::filesystem::path path = shelf_list_path(data_folder);
  // A list that another user put there would send the user to their shelves.
  if (auto kept = keep_private(path); !kept) return fail(std::move(kept.error()));
  auto text = read_small_file(path, largest_shelf_list, true);
  if (text) return addresses_of(*text);
  // A link to nothing is there too: it may name the user's list on a disk that is not
  // mounted now.
  struct stat info {};
  if (text.error() == ENOENT && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return std::vector<std::string>{std::string(addresses::own_shelf)};
  }
  std::string why;
  if (text.error() == EILSEQ) {
    why = " is not UTF-8 text.";
  } else if (text.error() == EINVAL) {
    why = " is not a regular file.";
  } else {
    why = cat({" could not be read: ", os_error_text(text.error()), "."});
  }
  return fail(cat({"The list of shelves was not changed: ", visible_text(path.string()), why,
                   " Mend that file (one shelf address a line) or move it away, then try again."}));
}

}  // namespace

std::string too_many_shelves_sentence() {
  return cat({"This Kuvo remembers ", std::to_string(most_shelves),
              " shelves. Take one out first: kuvo shelf forget <address>"});
}

std::string_view shelf_hint() { return hint_text; }

std::expected<Shelf, std::string> parse_shelf(std::string_view text,
                                              std::string_view shelf_address) {
  auto tree = parse_yaml(text);
  if (!tree) return fail(cat({hint_text, "\n  (", tree.error(), ")"}));
  if (!tree->is_mapping()) return hint();
  const std::vector<YamlEntry>& root = tree->entries;

  for (const YamlEntry& entry : root) {
    if (entry.key != "shelf" && entry.key != "name" && entry.key != "recipes") {
      return fail(cat({hint_text, "\n  (it has \"", entry.key,
                       "\", which a shelf does not have)"}));
    }
  }

  const YamlValue* format = yaml_get(root, "shelf");
  if (format == nullptr || !format->is_text()) return hint();
  if (format->text != "1") {
    return fail(cat({"This Kuvo reads shelves of format 1; this one says format ",
                     visible_text(format->text), "."}));
  }

  const YamlValue* name = yaml_get(root, "name");
  if (name != nullptr && name->is_text()) {
    if (auto hidden = invisible_character(name->text)) {
      return fail(cat({"A shelf's \"name\" holds ", *hidden,
                       ", an invisible character that reorders or hides text. Write the name "
                       "without it."}));
    }
  }
  if (name == nullptr || !name->is_text() || !is_shelf_name(name->text)) {
    return fail("A shelf has a \"name\" of up to 60 characters.");
  }

  const YamlValue* recipes = yaml_get(root, "recipes");
  if (recipes == nullptr || !recipes->is_list()) return hint();
  const std::size_t count = recipes->items.size();
  if (count < fewest_shelf_recipes || count > most_shelf_recipes) {
    return fail(cat({"A shelf lists 1 to 50 recipes; this one lists ", std::to_string(count),
                     "."}));
  }

  const std::string_view base = shelf_base_address(shelf_address);
  Shelf shelf;
  shelf.name = name->text;
  shelf.entries.reserve(count);
  for (const YamlValue& item : recipes->items) {
    const std::string_view file_name = item.is_text() ? std::string_view(item.text) : "";
    if (!item.is_text() || !is_shelf_recipe_name(file_name)) {
      return fail(cat({"\"", visible_text(file_name),
                       "\" is not a file name a shelf can list. A recipe lies next to the "
                       "shelf's list and is named with small letters, digits, \".\", \"_\" and "
                       "\"-\", ending in \".yaml\"."}));
    }
    const bool listed_before = std::ranges::any_of(
        shelf.entries, [&](const ShelfEntry& earlier) { return earlier.file_name == file_name; });
    if (listed_before) return fail(cat({"The shelf lists \"", file_name, "\" twice."}));
    shelf.entries.push_back(ShelfEntry{std::string(file_name), cat({base, file_name})});
  }
  return shelf;
}

bool is_shelf_recipe_name(std::string_view name) {
  std::string_view stem;
  if (name.ends_with(".yaml")) {
    stem = name.substr(0, name.size() - 5);
  } else if (name.ends_with(".yml")) {
    stem = name.substr(0, name.size() - 4);
  } else {
    return false;
  }
  if (stem.empty() || stem.size() > 60) return false;
  if (!is_small_letter_or_digit(stem.front())) return false;
  const bool allowed = std::ranges::all_of(stem, [](char c) {
    return is_small_letter_or_digit(c) || c == '.' || c == '_' || c == '-';
  });
  return allowed && stem.find("..") == std::string_view::npos;
}

std::optional<std::size_t> rfind_char(std::string_view text, char character) {
  const std::size_t position = text.rfind(character);
  if (position == std::string_view::npos) return std::nullopt;
  return position;
}

std::string_view shelf_base_address(std::string_view address) {
  const std::optional<std::size_t> slash = rfind_char(address, '/');
  return slash ? address.substr(0, *slash + 1) : address;
}

std::filesystem::path shelf_list_path(const std::filesystem::path& data_folder) {
  return data_folder / "shelves";
}

std::vector<std::string> read_shelf_list(const std::filesystem::path& data_folder) {
  auto list = read_shelf_list_or_why(data_folder);
  if (!list) return {std::string(addresses::own_shelf)};
  return std::move(*list);
}

std::expected<void, std::string> write_shelf_list(const std::filesystem::path& data_folder,
                                                  const std::vector<std::string>& addresses) {
  const auto failed = [](std::string_view why) {
    return std::unexpected(cat({"The list of shelves could not be written: ", why}));
  };
  if (auto made = make_private_folders(data_folder); !made) return failed(os_error_text(made.error()));
  std::string text;
  for (const std::string& address : addresses) {
    text += address;
    text += '\n';
  }
  // Whole or not at all: a reader (the tray, another command) never sees half a list. An
  // address may carry an access token: the list is the user's alone.
  auto written = write_file_atomically(shelf_list_path(data_folder), text, S_IRUSR | S_IWUSR);
  if (!written) return failed(written.error());
  return {};
}

std::expected<void, std::string> change_shelf_list(const std::filesystem::path& data_folder,
                                                   const ShelfChange& change) {
  if (auto checked = check_private_folders(data_folder); !checked) return fail(std::move(checked.error()));
  // The recipes folder changes under the same lock; both lie in the data folder.
  const auto lock = lock_folder(data_folder);
  if (!lock) return fail(cat({"The list of shelves could not be written: ", os_error_text(lock.error())}));
  // A list that is there but cannot be read holds the user's shelves all the same: it is
  // never written over with the list that a reader makes of it.
  auto read = read_shelf_list_or_why(data_folder);
  if (!read) return fail(std::move(read.error()));
  std::vector<std::string>& list = *read;
  if (change.kind == ShelfChangeKind::Add) {
    if (std::ranges::find(list, change.address) != list.end()) return {};
    if (list.size() >= most_shelves) return fail(too_many_shelves_sentence());
    list.push_back(change.address);
  } else if (std::erase(list, change.address) == 0) {
    return fail(cat({"\"", visible_text(change.address), "\" is not among this Kuvo's shelves."}));
  }
  return write_shelf_list(data_folder, list);
}

std::vector<ShelfOutcome> fetch_shelves(const ProgramRunner& runner,
                                        const std::filesystem::path& data_folder,
                                        std::span<const Recipe> recipes,
                                        std::uint64_t timeout_seconds,
                                        std::uint32_t timeout_nanos,
                                        std::uint64_t shelf_seconds) {
  std::vector<ShelfOutcome> outcomes;
  for (std::string& address : read_shelf_list(data_folder)) {
    // A century at most: as good as no bound, and no overflow.
    const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(shelf_seconds, 3'155'760'000));
    const ShelfTime time{Clock::now() + runner.one_second * bound, shelf_seconds, timeout_seconds,
                         timeout_nanos};
    auto body = fetch_in_time(runner, address, time);
    if (!body) {
      outcomes.push_back(ShelfOutcome{std::move(address), std::unexpected(std::move(body.error()))});
      continue;
    }
    auto shelf = parse_shelf(*body, address);
    if (!shelf) {
      outcomes.push_back(ShelfOutcome{std::move(address), std::unexpected(std::move(shelf.error()))});
      continue;
    }
    ShelfOffers offers{std::move(shelf->name), {}};
    offers.offers.reserve(shelf->entries.size());
    for (const ShelfEntry& entry : shelf->entries) {
      offers.offers.push_back(fetch_offer(runner, data_folder, recipes, entry, time));
    }
    outcomes.push_back(ShelfOutcome{std::move(address), std::move(offers)});
  }
  return outcomes;
}

bool own_shelf_recipe(std::string_view address) {
  const std::string_view own = addresses::own_shelf;
  if (address == own) return false;
  const std::string_view base = shelf_base_address(own);
  if (!address.starts_with(base)) return false;
  return is_shelf_recipe_name(address.substr(base.size()));
}

}  // namespace kuvo
