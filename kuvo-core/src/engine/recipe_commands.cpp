// The recipe commands: check, add, forget and shelf.
#include <string>
#include <vector>

#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/names.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_commands.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/utf8.hpp"
#include "base/private_entries.hpp"
#include "base/text.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

namespace {

using recipe_text::cat;
using recipe_text::fail;

// "{}\n  {}": what the user typed, then why it was refused.
std::unexpected<std::string> refused(std::string_view typed, std::string_view sentence) {
  // Only the typed text is passed through visible_text; the sentence is kept as given.
  return fail(cat({visible_text(typed), "\n  ", sentence}));
}

// ---------------------------------------------------------------------------------------
// shelf

constexpr std::string_view shelf_usage =
    "Usage: kuvo shelf | kuvo shelf add <address> | kuvo shelf forget <address>";

// An offer that could not be read is labelled by its file name; a usable one by its name filled to
// 12 characters, then its category. fill_to counts characters rather than bytes, so a 6-character
// name gets 6 blanks even with non-ASCII letters.
std::string offer_label(const OfferOutcome& offer) {
  if (!offer.result) return visible_text(offer.entry.file_name);
  const Recipe& recipe = offer.result->vetted.recipe;
  return cat({fill_to(visible_text(recipe.name), 12), " ", visible_text(recipe.category)});
}

// Each block is two lines: the label indented by two, then the state indented by six. New offers
// and changed ones end with the add command for the entry's address.
std::string offer_block(const OfferOutcome& offer) {
  const std::string label = cat({"  ", offer_label(offer), "\n      "});
  // The reason comes from outside this function and is appended as it stands.
  if (!offer.result) return cat({label, "not usable here: ", offer.result.error()});
  switch (offer.result->state) {
    case OfferState::Added:
      return cat({label, "on this Kuvo"});
    case OfferState::Changed:
      return cat({label, "on this Kuvo with another text; the shelf's one: kuvo add ",
                  visible_text(offer.entry.address)});
    case OfferState::New:
      break;
  }
  return cat({label, "kuvo add ", visible_text(offer.entry.address)});
}

// keep_private runs before any fetch; if it fails, the command ends with its error and no shelf is
// fetched.
std::expected<void, std::string> list_shelves(Host& host) {
  // A list that is not the user's alone is not fetched from, nor silently taken for none.
  if (auto kept = keep_private(shelf_list_path(host.data_folder)); !kept) return fail(std::move(kept.error()));
  const std::vector<ShelfOutcome> outcomes =
      fetch_shelves(host.runner, host.data_folder, host.recipes);
  write_line(host.output, describe_shelves(outcomes));
  return {};
}

// The address is fetched and parsed before the list changes, so an address that cannot be fetched
// or read as a shelf is never added. The count picks "recipe" only for exactly 1, so 0 gives "0
// recipes".
std::expected<void, std::string> add_shelf(Host& host, const std::string& address) {
  auto body = fetch_address(host.runner, address);
  if (!body) return fail(std::move(body.error()));
  auto shelf = parse_shelf(*body, address);
  if (!shelf) return fail(std::move(shelf.error()));

  // Fetched first: the list is locked only while it is changed, never during a fetch.
  auto changed = change_shelf_list(host.data_folder, ShelfChange{ShelfChangeKind::Add, address});
  if (!changed) return fail(std::move(changed.error()));
  const std::size_t count = shelf->entries.size();
  write_line(host.output,
             cat({"\"", visible_text(shelf->name), "\" is among your shelves now, with ",
                  std::to_string(count), count == 1 ? " recipe" : " recipes",
                  ". See them with: kuvo shelf"}));
  return {};
}

// Only the list of shelf addresses changes; recipes added from the shelf stay.
std::expected<void, std::string> forget_shelf(Host& host, const std::string& address) {
  auto changed = change_shelf_list(host.data_folder, ShelfChange{ShelfChangeKind::Forget, address});
  if (!changed) return fail(std::move(changed.error()));
  write_line(host.output, "The shelf is out of the list. Apps added from it stay.");
  return {};
}

}  // namespace

// Every text of the recipe goes through visible_text: the checks keep control characters
// out of a recipe, and this keeps them off the terminal should one ever slip through,
// since the user reads these lines to decide whether to trust the recipe.
std::string describe_recipe(const Recipe& recipe) {
  const auto shown = [](std::string_view text) { return visible_text(text); };
  std::vector<std::string> lines;
  lines.push_back(cat({shown(recipe.name), " (", shown(recipe.category), ")"}));
  lines.push_back(cat({"  ", shown(recipe.summary)}));
  lines.push_back(cat({"  Image:    ", shown(recipe.app.image)}));
  // The fallback line appears only when the recipe names one.
  if (recipe.fallback_image) lines.push_back(cat({"  or from:  ", shown(*recipe.fallback_image)}));
  for (const RecipeService& helper : recipe.helpers) {
    lines.push_back(cat({"  Helper:   ", shown(helper.service_name), ", from ", shown(helper.image),
                         " (only this app reaches it)"}));
  }
  lines.push_back(cat({"  Address:  http://127.0.0.1:", std::to_string(recipe.port),
                       shown(recipe.open_path), " (this computer only)"}));
  // Set by any mount of the app or of a helper; with none at all, a single "none is kept" line is
  // shown.
  bool keeps_data = false;
  for (const VolumeMount& mount : recipe.app.mounts) {
    lines.push_back(
        cat({"  Data:     ", shown(mount.volume), ", inside the app at ", shown(mount.path)}));
    keeps_data = true;
  }
  for (const RecipeService& helper : recipe.helpers) {
    for (const VolumeMount& mount : helper.mounts) {
      lines.push_back(cat({"  Data:     ", shown(mount.volume), ", inside ",
                           shown(helper.service_name), " at ", shown(mount.path)}));
      keeps_data = true;
    }
  }
  if (!keeps_data) lines.push_back("  Data:     none is kept");
  for (const RecipeNetwork& network : recipe.networks) {
    // External networks are not listed here.
    if (network.external) continue;
    lines.push_back(cat({"  Network:  ", shown(network.name),
                         " (an app whose recipe names it reaches this one, over a network of the two alone)"}));
  }
  // Each app that uses another shares a network with it and nobody else (see
  // pair_network_name): what it reaches is what these lines name.
  for (const std::string& used : recipe.uses) {
    // The network name shown is what pair_network_name makes from this recipe's id and the used
    // app's id; ", once it runs" is added when starts_used is false.
    lines.push_back(cat({"  Reaches:  the app \"", shown(used), "\", over a network of the two alone (",
                         shown(pair_network_name(recipe.id, used)), ")",
                         recipe.starts_used ? "" : ", once it runs"}));
  }
  // Only the secrets' names are shown, joined by commas.
  if (!recipe.secrets.empty()) {
    std::vector<std::string> names;
    for (const RecipeSecret& secret : recipe.secrets) names.push_back(shown(secret.name));
    lines.push_back(
        cat({"  Secrets:  ", joined(names, ", "), " (made on this computer at the first start)"}));
  }
  return joined(lines, "\n");
}

std::string_view own_shelf_host() {
  std::string_view rest = addresses::own_shelf;
  rest.remove_prefix(std::string_view("https://").size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

// An empty list gives a hint instead. Shelves are separated by a blank line, and a shelf that
// failed shows its address and the reason. The closing notes depend on whether the own shelf (by
// exact address) and any other shelf were listed. The add hint always ends the text.
std::string describe_shelves(std::span<const ShelfOutcome> outcomes) {
  if (outcomes.empty()) {
    return "No shelf is named yet. A shelf is a list of recipes on the web, for example one of "
           "a course. Name one with: kuvo shelf add <address>";
  }
  std::vector<std::string> blocks;
  bool own_listed = false;
  bool other_listed = false;
  for (const ShelfOutcome& outcome : outcomes) {
    if (outcome.address == addresses::own_shelf) own_listed = true;
    else other_listed = true;
    // An empty entry becomes a blank line once the blocks are joined with newlines.
    if (!blocks.empty()) blocks.emplace_back();
    if (!outcome.result) {
      blocks.push_back(cat({visible_text(outcome.address), "\n  ", outcome.result.error()}));
      continue;
    }
    blocks.push_back(
        cat({visible_text(outcome.result->name), "  (", visible_text(outcome.address), ")"}));
    for (const OfferOutcome& offer : outcome.result->offers) blocks.push_back(offer_block(offer));
  }
  // A blank line separates the last shelf from the closing notes.
  blocks.emplace_back();
  if (own_listed) {
    blocks.push_back(cat({"The Kuvo's own shelf (", own_shelf_host(),
                          "): the Kuvo team tries every recipe before it is put there."}));
  }
  if (other_listed) {
    blocks.push_back(
        "A shelf other than the Kuvo's own is kept by whoever gave you its address; the Kuvo "
        "team did not review what is on it.");
  }
  blocks.push_back("\"kuvo check <address>\" shows what a recipe would run before you add it.");
  return joined(blocks, "\n");
}

std::expected<void, std::string> check_command(Host& host,
                                               std::span<const std::string> command_line) {
  // An empty word names no file at all.
  if (command_line.size() < 2 || command_line[1].empty()) return fail("Usage: kuvo check <file>");
  const std::string& source = command_line[1];
  // The source may be a file or a web address; read_recipe_source handles both.
  auto text = read_recipe_source(host.runner, source);
  if (!text) return fail(std::move(text.error()));
  auto recipe = parse_recipe(*text);
  // A parse failure shows the typed source above the reason.
  if (!recipe) return refused(source, recipe.error());
  // The description is written before vetting, so a recipe can be shown and then refused by
  // vet_recipe_text.
  write_line(host.output, describe_recipe(*recipe));

  auto vetted = vet_recipe_text(*text, host.recipes);
  if (!vetted) return fail(std::move(vetted.error()));
  write_line(host.output, "\nThe recipe is complete. This Kuvo could run it.");
  // replaces reports that an added recipe with the same id would be replaced.
  if (vetted->replaces) {
    write_line(host.output, "It would replace the recipe with the same id that was added before.");
  }
  return {};
}

std::expected<void, std::string> add_command(Host& host,
                                             std::span<const std::string> command_line) {
  if (command_line.size() < 2 || command_line[1].empty()) return fail("Usage: kuvo add <file>");
  const std::string& source = command_line[1];
  auto text = read_recipe_source(host.runner, source);
  if (!text) return fail(std::move(text.error()));
  // The list loaded at the start serves for vetting while the folder is unchanged.
  const LoadedRecipes loaded{host.recipes, host.recipe_marks};
  // A web address goes through add_recipe_from_address with the source as a further argument; any
  // other word is treated as file text.
  auto kept = is_web_address(source) ? add_recipe_from_address(*text, host.data_folder, source, loaded)
                                     : add_recipe_text(*text, host.data_folder, loaded);
  if (!kept) return refused(source, kept.error());
  const Recipe& recipe = kept->recipe;

  write_line(host.output, describe_recipe(recipe));
  write_line(host.output, cat({"\n", recipe.name, " is in the list now."}));
  // An empty origin, or one not from the own shelf, gets the unreviewed warning.
  if (!recipe.origin.empty() && own_shelf_recipe(recipe.origin)) {
    write_line(host.output,
               "It comes from the Kuvo's own shelf. The Kuvo team tries every recipe before it "
               "is put there.");
  } else {
    write_line(host.output,
               "Nobody has reviewed this recipe. It runs a program from the image named above: "
               "add it only if you trust who gave it to you.");
  }
  if (kept->replaces) {
    write_line(host.output,
               "It replaces the recipe added before. The next start makes the container anew; "
               "its data stays.");
  }
  write_line(host.output, cat({"Start it with: kuvo start ", recipe.id}));
  return {};
}

std::expected<void, std::string> forget_command(Host& host,
                                                std::span<const std::string> command_line) {
  auto found = app_argument(host, command_line);
  if (!found) return fail(std::move(found.error()));
  const Recipe& recipe = **found;
  // Built-in recipes can never be forgotten.
  if (recipe.builtin) return fail(cat({recipe.name, " is built in and stays in the list."}));

  // Without a running runtime the containers cannot be checked, so nothing is forgotten.
  auto runtime = find_runtime(host.runner);
  if (!runtime) return fail(std::move(runtime.error()));
  // Any one container of the app that still exists blocks the forget; the user is sent to remove
  // first.
  for (const std::string& container : app_container_names(recipe)) {
    if (runtime->containers.contains(container)) {
      return fail(cat({recipe.name, " is still installed. Remove it first: kuvo remove ",
                       recipe.id}));
    }
  }

  auto forgotten = forget_recipe(recipe, host.data_folder);
  if (!forgotten) return fail(std::move(forgotten.error()));
  write_line(host.output,
             cat({recipe.name, " is out of the list. Its data and settings were not touched."}));
  return {};
}

std::expected<void, std::string> shelf_command(Host& host,
                                               std::span<const std::string> command_line) {
  // "kuvo shelf" alone lists. Exactly two words (e.g. "kuvo shelf add") gives the usage line. With
  // three or more, the third word is the address and any later ones are ignored; a second word
  // other than add or forget also gives usage.
  if (command_line.size() <= 1) return list_shelves(host);
  if (command_line.size() == 2) return fail(std::string(shelf_usage));
  const std::string& word = command_line[1];
  if (word == "add") return add_shelf(host, command_line[2]);
  if (word == "forget") return forget_shelf(host, command_line[2]);
  return fail(std::string(shelf_usage));
}

}  // namespace kuvo
