// The recipes folder: added recipes are read at every start, vetted against the built-in
// ones and against each other, kept, and forgotten. Files are written whole (a temporary
// file renamed over the target), so a crash or a full disk never leaves half a recipe.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ranges>
#include <system_error>
#include <unordered_map>

#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "kuvo/hash.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
#include "base/folder_lock.hpp"
#include "base/private_entries.hpp"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

// A recipe names the image that runs, and an origin file's address may carry an access
// token: both are the user's alone.
constexpr mode_t recipe_file_mode = 0600;

// The largest origin file read: an address of at most a few hundred bytes and a
// fingerprint; anything far larger is not an origin file.
constexpr std::size_t largest_origin_file = 65'536;

bool has_yaml_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "yaml";
}

// The container names of a recipe: the app's, then each helper's.
bool shares_container(const Recipe& recipe, const std::string& name) {
  if (recipe.app.container_name == name) return true;
  return std::any_of(recipe.helpers.begin(), recipe.helpers.end(),
                     [&](const RecipeService& helper) { return helper.container_name == name; });
}

// The named volumes a recipe mounts: the app's, then each helper's.
bool shares_volume(const Recipe& recipe, const std::string& name) {
  const auto mounts = [&](const RecipeService& service) {
    return std::any_of(service.mounts.begin(), service.mounts.end(),
                       [&](const VolumeMount& mount) { return mount.volume == name; });
  };
  return mounts(recipe.app) || std::any_of(recipe.helpers.begin(), recipe.helpers.end(), mounts);
}

// The first container name of `candidate` (app first, then helpers) that `other` has too.
const std::string* first_shared_container(const Recipe& candidate, const Recipe& other) {
  if (shares_container(other, candidate.app.container_name)) return &candidate.app.container_name;
  for (const RecipeService& helper : candidate.helpers) {
    if (shares_container(other, helper.container_name)) return &helper.container_name;
  }
  return nullptr;
}

// The first volume name that `candidate` mounts (app first, then helpers) and `other` too.
const std::string* first_shared_volume(const Recipe& candidate, const Recipe& other) {
  const auto in = [&](const RecipeService& service) -> const std::string* {
    for (const VolumeMount& mount : service.mounts) {
      if (shares_volume(other, mount.volume)) return &mount.volume;
    }
    return nullptr;
  };
  if (const std::string* found = in(candidate.app)) return found;
  for (const RecipeService& helper : candidate.helpers) {
    if (const std::string* found = in(helper)) return found;
  }
  return nullptr;
}

// The refusal of `candidate` by one recipe of the list, if any. A recipe with the
// candidate's id refuses it only when it is built in; an added one is what keeping the
// candidate replaces, which `replaces` records, and nothing of it clashes.
std::optional<std::string> refusal_by(const Recipe& candidate, const Recipe& other, bool& replaces) {
  if (candidate.id == other.id) {
    if (other.builtin) {
      return "The id \"" + candidate.id + "\" belongs to " + other.name +
             ", which is built in. Choose another id.";
    }
    replaces = true;
    return std::nullopt;
  }
  if (candidate.port == other.port) {
    return "Port " + std::to_string(candidate.port) + " is the port of " + other.name +
           ". Choose another one.";
  }
  if (const std::string* name = first_shared_container(candidate, other)) {
    return "The container \"" + *name + "\" would also be a container of " + other.name +
           ". Choose another id, or another name for the helper.";
  }
  if (const std::string* name = first_shared_volume(candidate, other)) {
    return "The volume \"" + *name + "\" is a volume of " + other.name +
           ". Choose another id, or another name for the volume.";
  }
  return std::nullopt;
}

// The recipe of a text that may be vetted, or why not: too large, or not a recipe.
std::expected<Recipe, std::string> parse_for_vetting(std::string_view text) {
  if (text.size() > largest_recipe_text) {
    return std::unexpected(std::string("This is too large to be a recipe."));
  }
  return parse_recipe(text);
}

// Vets `candidate` against the recipes at `positions` of the list, in ascending order;
// the first refusal ends it. A recipe that shares neither the id, nor the port, nor a
// container or volume name with the candidate neither refuses it nor is replaced by it:
// positions that leave out only such recipes give the verdict of the whole list.
template <std::ranges::input_range Positions>
std::expected<VettedRecipe, std::string> vet_at(Recipe candidate, std::span<const Recipe> recipes,
                                                Positions&& positions) {
  bool replaces = false;
  for (const std::size_t at : positions) {
    auto refusal = refusal_by(candidate, recipes[at], replaces);
    if (refusal) return std::unexpected(std::move(*refusal));
  }
  return VettedRecipe{std::move(candidate), replaces};
}

// Calls `take` with each name of a recipe that another recipe may clash with: its id,
// its container names and the volume names its services mount.
template <class Take>
void for_each_name(const Recipe& recipe, Take&& take) {
  take(recipe.id);
  const auto service = [&](const RecipeService& one) {
    take(one.container_name);
    for (const VolumeMount& mount : one.mounts) take(mount.volume);
  };
  service(recipe.app);
  for (const RecipeService& helper : recipe.helpers) service(helper);
}

// Where in a growing list of recipes each id, port, container name and volume name
// occurs, so that a recipe joining a list of thousands is vetted against the few recipes
// that share one of them with it, not against every one.
class RecipeIndex {
 public:
  // Room for about `recipes` recipes of a few names each.
  explicit RecipeIndex(std::size_t recipes) {
    ports_.reserve(recipes);
    names_.reserve(4 * recipes);
  }

  void add(const Recipe& recipe, std::size_t at) {
    ports_.emplace(recipe.port, at);
    for_each_name(recipe, [&](const std::string& name) { names_.emplace(key(name), at); });
  }

  // The positions of the recipes that share the id, the port, a container name or a
  // volume name with `recipe` (and of the rare one that only shares a name's hash),
  // ascending, each once.
  std::vector<std::size_t> sharing(const Recipe& recipe) const {
    std::vector<std::size_t> found;
    const auto take = [&found](const auto& map, const auto& wanted) {
      const auto [first, last] = map.equal_range(wanted);
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    };
    take(ports_, recipe.port);
    for_each_name(recipe, [&](const std::string& name) { take(names_, key(name)); });
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

 private:
  // A name stands in the index by its hash, which keeps the index small; two names with
  // one hash only add a recipe to vet against.
  static std::size_t key(std::string_view name) { return std::hash<std::string_view>{}(name); }

  std::unordered_multimap<std::size_t, std::size_t> names_;
  std::unordered_multimap<std::uint16_t, std::size_t> ports_;
};

std::unexpected<std::string> cannot_keep(const fs::path& data_folder, std::string_view why) {
  return std::unexpected("The recipe could not be kept in " + visible_text(recipes_folder(data_folder).native()) +
                         ": " + std::string(why));
}

// The recipes folder with its origin files changes under the lock of the data folder, so
// that a recipe is vetted against the files as they are when it is written: two recipes
// added at once cannot both take one port. (The list of shelves changes under the same
// lock.) The folders are checked first (check_private_folders): their sentence, or the
// one `failed` words with the system's error number.
template <typename Failed>
std::expected<FolderLock, std::string> lock_recipes_folder(const fs::path& data_folder, Failed failed) {
  if (auto checked = check_private_folders(data_folder, "recipes"); !checked) return std::unexpected(checked.error());
  auto lock = lock_folder(data_folder);
  if (!lock) return std::unexpected(failed(lock.error()));
  return std::move(*lock);
}

// lock_recipes_folder for a recipe about to be kept.
std::expected<FolderLock, std::string> lock_for_keeping(const fs::path& data_folder) {
  return lock_recipes_folder(data_folder,
                             [&](int error) { return cannot_keep(data_folder, os_error_text(error)).error(); });
}

// The added-recipe files of the recipes folder in the order they are loaded: byte order
// of their names (all lie in one folder). None when the folder cannot be listed: no folder
// (or one that cannot be listed) simply means no added recipes.
std::vector<fs::path> recipe_paths(const fs::path& data_folder) {
  std::error_code error;
  fs::directory_iterator listing(recipes_folder(data_folder), error);
  if (error) return {};
  std::vector<fs::path> paths;
  while (auto path = list_recipe_files(listing)) paths.push_back(std::move(*path));
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return paths;
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

RecipeFileMark file_mark(const fs::path& path, const struct stat& info) {
#if defined(__APPLE__)
  const timespec& modified = info.st_mtimespec;
  const timespec& changed = info.st_ctimespec;
#else
  const timespec& modified = info.st_mtim;
  const timespec& changed = info.st_ctim;
#endif
  return RecipeFileMark{path.filename().native(), static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                        nanoseconds(modified), nanoseconds(changed)};
}

// How long before a load a file must have changed last for its marks to show any later
// change: a change within the same tick of the file system's clock (two seconds on the
// coarsest) may leave the file's times as they were.
constexpr std::int64_t settled_nanoseconds = 2'000'000'000;

std::int64_t now_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the marks of one file that a load considers (its metadata, or none when it could
// not be read), begun at `started`.
void note_mark(RecipeFolderMarks& marks, const fs::path& path, const struct stat* info, std::int64_t started) {
  // Anything but a regular file (a pipe, a device) may read otherwise with the same marks.
  if (info == nullptr || !S_ISREG(info->st_mode)) {
    marks.usable = false;
    return;
  }
  RecipeFileMark mark = file_mark(path, *info);
  if (mark.changed_ns >= started - settled_nanoseconds) marks.usable = false;
  marks.files.push_back(std::move(mark));
}

// Whether the recipes folder holds the very files a load with these marks read: the same
// names, each the same file, unchanged since.
bool recipes_folder_unchanged(const fs::path& data_folder, const RecipeFolderMarks& marks) {
  if (!marks.usable) return false;
  const std::vector<fs::path> paths = recipe_paths(data_folder);
  if (paths.size() != marks.files.size()) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat info {};
    if (::stat(paths[i].c_str(), &info) != 0 || file_mark(paths[i], info) != marks.files[i]) return false;
  }
  return true;
}

// add_recipe for a caller that holds the lock of the recipes folder.
std::expected<VettedRecipe, std::string> keep_recipe(std::string_view text, const fs::path& data_folder,
                                                     const LoadedRecipes& loaded) {
  // Vet against the files as they are now: another program may have changed them since
  // the caller read its list. Only when nothing changed is the caller's list that list.
  RecipeList reloaded;
  std::span<const Recipe> current = loaded.recipes;
  if (loaded.marks == nullptr || !recipes_folder_unchanged(data_folder, *loaded.marks)) {
    reloaded = load_recipes(data_folder);
    current = reloaded.recipes;
  }
  auto vetted = vet_recipe_text(text, current);
  if (!vetted) return vetted;

  if (auto made = make_private_folders(recipes_folder(data_folder)); !made) {
    return cannot_keep(data_folder, os_error_text(made.error()));
  }
  if (auto written = write_file_atomically(recipe_file_path(data_folder, vetted->recipe.id), text,
                                           recipe_file_mode);
      !written) {
    return cannot_keep(data_folder, written.error());
  }
  return vetted;
}

// The origin file of the recipe `id`: the address it was fetched from and the fingerprint
// of the text fetched there, a line each, as read_recipe_origin reads them. True when it
// was written.
bool write_origin_file(const fs::path& data_folder, std::string_view id, std::string_view address,
                       std::string_view fingerprint) {
  const std::string note = std::string(address) + "\n" + std::string(fingerprint) + "\n";
  return write_file_atomically(origin_file_path(data_folder, id), note, recipe_file_mode).has_value();
}

// Why one added-recipe file (its metadata read already) cannot join the list, or its
// recipe. It is vetted against the recipes of the list that the index says share a name
// or the port with it.
std::expected<Recipe, std::string> read_added_recipe(const fs::path& data_folder, const fs::path& path,
                                                     const struct stat& info, std::span<const Recipe> recipes,
                                                     const RecipeIndex& index) {
  if (info.st_size > static_cast<off_t>(largest_recipe_text)) {
    return std::unexpected(std::string("it is too large to be a recipe."));
  }
  if (auto kept = keep_private(path, info); !kept) return std::unexpected(std::move(kept.error()));
  auto text = read_utf8_file(path, largest_recipe_text);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_for_vetting(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::vector<std::size_t> sharing = index.sharing(*parsed);
  auto vetted = vet_at(std::move(*parsed), recipes, sharing);
  if (!vetted) return std::unexpected(std::move(vetted.error()));
  if (vetted->replaces) {
    return std::unexpected("the id \"" + vetted->recipe.id + "\" is in another file too.");
  }
  // An origin file that another user put there could claim the Kuvo's own shelf.
  if (auto kept = keep_private(origin_file_path(data_folder, vetted->recipe.id)); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  vetted->recipe.origin = read_recipe_origin(data_folder, vetted->recipe.id, *text);
  return std::move(vetted->recipe);
}

}  // namespace

fs::path recipes_folder(const fs::path& data_folder) { return data_folder / "recipes"; }

fs::path recipe_file_path(const fs::path& data_folder, std::string_view id) {
  return recipes_folder(data_folder) / (std::string(id) + ".yaml");
}

fs::path origin_file_path(const fs::path& data_folder, std::string_view id) {
  return recipes_folder(data_folder) / (std::string(id) + ".from");
}

std::optional<fs::path> list_recipe_files(fs::directory_iterator& listing) {
  while (listing != fs::directory_iterator()) {
    fs::path path = listing->path();
    std::error_code error;
    listing.increment(error);
    // A listing that fails part way cannot be trusted to go on; what was read counts.
    if (error) listing = fs::directory_iterator();
    if (has_yaml_extension(path.filename().string())) return path;
  }
  return std::nullopt;
}

std::string normalize_line_ends(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

std::string recipe_fingerprint(std::string_view text) {
  return hash_digits(fnv1a_64(normalize_line_ends(text)));
}

std::string read_recipe_origin(const fs::path& data_folder, std::string_view id, std::string_view text) {
  const auto note = read_utf8_file(origin_file_path(data_folder, id), largest_origin_file);
  if (!note) return {};
  std::string_view rest = *note;
  const auto next_line = [&rest]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const auto address = next_line();
  const auto fingerprint = next_line();
  if (!address || !fingerprint || *fingerprint != recipe_fingerprint(text)) return {};
  return std::string(*address);
}

std::expected<VettedRecipe, std::string> vet_recipe_text(std::string_view text,
                                                         std::span<const Recipe> recipes) {
  auto parsed = parse_for_vetting(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return vet_at(std::move(*parsed), recipes, std::views::iota(std::size_t{0}, recipes.size()));
}

RecipeList load_recipes(const fs::path& data_folder) {
  RecipeList list;
  list.recipes = builtin_recipes();
  list.marks.usable = true;
  const std::int64_t started = now_nanoseconds();
  // A recipes folder that is not the user's alone holds what others put there: none of it
  // is taken.
  if (auto checked = check_private_folders(data_folder, "recipes"); !checked) {
    list.problems.push_back(std::move(checked.error()));
    return list;
  }
  const std::vector<fs::path> paths = recipe_paths(data_folder);
  list.recipes.reserve(list.recipes.size() + paths.size());
  RecipeIndex index(list.recipes.capacity());
  for (std::size_t at = 0; at < list.recipes.size(); ++at) index.add(list.recipes[at], at);

  for (const fs::path& path : paths) {
    struct stat info {};
    const bool stated = ::stat(path.c_str(), &info) == 0;
    const int stat_error = errno;
    note_mark(list.marks, path, stated ? &info : nullptr, started);
    auto recipe = stated ? read_added_recipe(data_folder, path, info, list.recipes, index)
                         : std::unexpected(os_error_text(stat_error));
    if (recipe) {
      index.add(*recipe, list.recipes.size());
      list.recipes.push_back(std::move(*recipe));
    } else {
      list.problems.push_back("The recipe " + visible_text(path.filename().native()) +
                              " is not used: " + recipe.error());
    }
  }
  return list;
}

std::expected<VettedRecipe, std::string> add_recipe(std::string_view text, const fs::path& data_folder,
                                                    const LoadedRecipes& loaded) {
  const auto lock = lock_for_keeping(data_folder);
  if (!lock) return std::unexpected(lock.error());
  return keep_recipe(text, data_folder, loaded);
}

std::expected<VettedRecipe, std::string> add_recipe_text(std::string_view text, const fs::path& data_folder,
                                                         const LoadedRecipes& loaded) {
  const auto lock = lock_for_keeping(data_folder);
  if (!lock) return std::unexpected(lock.error());
  auto vetted = keep_recipe(text, data_folder, loaded);
  if (vetted) {
    // Usually there is none; a recipe that replaces one from the web no longer has its origin.
    (void)::unlink(origin_file_path(data_folder, vetted->recipe.id).c_str());
  }
  return vetted;
}

std::expected<VettedRecipe, std::string> add_recipe_from_address(std::string_view text,
                                                                 const fs::path& data_folder,
                                                                 std::string_view address,
                                                                 const LoadedRecipes& loaded) {
  const auto lock = lock_for_keeping(data_folder);
  if (!lock) return std::unexpected(lock.error());
  auto vetted = keep_recipe(text, data_folder, loaded);
  if (!vetted) return vetted;
  const std::string& id = vetted->recipe.id;
  // The recipe is kept either way; without its origin it is simply one the user added.
  if (write_origin_file(data_folder, id, address, recipe_fingerprint(text))) {
    vetted->recipe.origin = read_recipe_origin(data_folder, id, text);
  }
  return vetted;
}

bool adopt_recipe_origin(const fs::path& data_folder, std::string_view id, std::string_view fetched,
                         std::string_view address) {
  const auto lock = lock_recipes_folder(data_folder, [](int) { return std::string(); });
  if (!lock) return false;
  const auto kept = read_utf8_file(recipe_file_path(data_folder, id), largest_recipe_text);
  if (!kept) return false;
  const std::string fingerprint = recipe_fingerprint(fetched);
  if (recipe_fingerprint(*kept) != fingerprint) return false;
  if (!read_recipe_origin(data_folder, id, *kept).empty()) return false;
  return write_origin_file(data_folder, id, address, fingerprint);
}

std::expected<void, std::string> forget_recipe(const Recipe& recipe, const fs::path& data_folder) {
  if (recipe.builtin) return std::unexpected(recipe.name + " is built in and stays in the list.");
  const auto cannot_take_out = [&recipe](int error) {
    return "The recipe of " + recipe.name + " could not be taken out: " + os_error_text(error);
  };
  const auto lock = lock_recipes_folder(data_folder, cannot_take_out);
  if (!lock) return std::unexpected(lock.error());
  if (::unlink(recipe_file_path(data_folder, recipe.id).c_str()) != 0) {
    return std::unexpected(cannot_take_out(errno));
  }
  (void)::unlink(origin_file_path(data_folder, recipe.id).c_str());
  return {};
}

}  // namespace kuvo
