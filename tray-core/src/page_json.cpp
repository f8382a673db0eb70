/*
 * Builds the JSON text that the tray's dashboard page receives, and passes it to the window as
 * script calls. Small appenders write each value into one growing std::string. append_json_escaped
 * quotes strings, and key writes a field name with a comma before every field but the first.
 * append_card, append_offer and append_shelf each write one object. page_state_json, shelves_json,
 * outcome_json and made_json build whole documents from these pieces. render_state and
 * send_shelves wrap the first two in render(...) and shelves(...) calls, and do nothing while the
 * window is closed.
 */
#include "kuvo/tray/page_json.hpp"

#include <array>

#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_commands.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/messages.hpp"
#include "kuvo/version.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo::tray {

namespace {

void append_unicode_escape(std::string& out, char32_t value) {
  static constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += "\\u";
  // shift takes 12, 8, 4 and 0, and the loop breaks at 0 before the decrement, because the
  // unsigned shift would otherwise wrap past zero.
  for (unsigned shift = 12;; shift -= 4) {
    out += digits[(value >> shift) & 0xFU];
    if (shift == 0) break;
  }
}

void append_flag(std::string& out, bool flag) { out += flag ? "true" : "false"; }

// A present string is quoted even when empty; an absent one becomes the bare literal null.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_escaped(out, *text);
  } else {
    out += "null";
  }
}

// `"key":` with the comma before every key but the first of an object.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// The names of the apps the recipe has started first, each by its recipe's name when the
// list has one, joined with ", "; empty when the recipe does not start them.
std::string uses_text(const Recipe& recipe, const std::vector<Recipe>& recipes) {
  if (!recipe.starts_used) return {};
  std::string text;
  for (const std::string& used : recipe.uses) {
    if (!text.empty()) text += ", ";
    // An id with no recipe in the list is shown as the id itself. For example, uses {"db", "x"}
    // where only db is listed, with the name "Data", gives "Data, x".
    const auto found = find_app(recipes, used);
    text += found ? (*found)->name : used;
  }
  return text;
}

// A running action outranks the status. Busy and Starting both give "busy", only Ready gives
// "ready", and any other status, or none, gives "off".
std::string_view tone(const AppView& view) {
  if (view.busy || (view.status && view.status->kind == AppState::Kind::Starting)) return "busy";
  if (view.status && view.status->kind == AppState::Kind::Ready) return "ready";
  return "off";
}

// view.recipe must not be null. Every can* flag requires that no action is under way. "installed"
// means a status is known and is not NotThere, so an unknown status, as after a failed read,
// counts as not installed.
void append_card(std::string& out, const AppView& view, const std::vector<Recipe>& recipes) {
  const Recipe& recipe = *view.recipe;
  const bool busy = view.busy.has_value();
  const bool known = view.status.has_value();
  const bool installed = known && view.status->kind != AppState::Kind::NotThere;
  const bool state_text = known && view.status->kind == AppState::Kind::Other;
  out += '{';
  key(out, "id", true);
  append_json_escaped(out, recipe.id);
  key(out, "name");
  append_json_escaped(out, recipe.name);
  key(out, "category");
  append_json_escaped(out, recipe.category);
  key(out, "summary");
  append_json_escaped(out, recipe.summary);
  key(out, "status");
  // While an action runs, its latest progress line replaces the status label. When there is no
  // progress yet, status_label is used, with "not known" when it yields nothing.
  if (busy && !view.progress.empty()) {
    append_json_escaped(out, view.progress);
  } else {
    append_json_escaped(out, status_label(view.status, view.busy).value_or("not known"));
  }
  key(out, "tone");
  append_json_escaped(out, tone(view));
  key(out, "address");
  append_json_escaped(out, view.address);
  key(out, "open");
  append_json_escaped(out, open_label(view.status));
  key(out, "installed");
  append_flag(out, installed);
  key(out, "reviewed");
  append_flag(out, recipe.builtin);
  key(out, "own");
  // The empty test comes first, so a recipe with no origin never counts as own.
  append_flag(out, !recipe.origin.empty() && own_shelf_recipe(recipe.origin));
  key(out, "from");
  append_json_escaped(out, url_host(recipe.origin));
  key(out, "uses");
  append_json_escaped(out, uses_text(recipe, recipes));
  key(out, "helpers");
  out += std::to_string(recipe.helpers.size());
  key(out, "canOpen");
  append_flag(out, !busy);
  key(out, "canStop");
  append_flag(out, !busy && is_running(view.status));
  key(out, "canRemove");
  // Removal is offered only for the Other status kind.
  append_flag(out, !busy && state_text);
  key(out, "canForget");
  // Forgetting is offered only for a non-builtin recipe whose status is known to be NotThere.
  append_flag(out, !busy && !recipe.builtin && known && !installed);
  key(out, "passwords");
  append_flag(out, !recipe.builtin && installed && !collect_secrets(recipe).empty());
  key(out, "lesson");
  append_json_escaped(out, recipe.lesson.value_or(std::string()));
  key(out, "canModel");
  // This action is limited to two builtin recipe ids.
  append_flag(out, !busy && recipe.builtin && (recipe.id == "ollama" || recipe.id == "open-webui"));
  key(out, "canBackup");
  append_flag(out, !busy && installed);
  out += '}';
}

// An offer with no result is "refused". New breaks out of the switch to the final return, which
// also catches any value outside the three listed cases.
std::string_view state_word(const OfferOutcome& offer) {
  if (!offer.result) return "refused";
  switch (offer.result->state) {
    case OfferState::Added:
      return "added";
    case OfferState::Changed:
      return "changed";
    case OfferState::New:
      break;
  }
  return "new";
}

void append_offer(std::string& out, const OfferOutcome& offer) {
  const bool own = own_shelf_recipe(offer.entry.address);
  // recipe is null for a refused offer. recipe_text then yields nullopt, so id, name, category,
  // summary and shows are written as null and helpers as 0.
  const Recipe* recipe = offer.result ? &offer.result->vetted.recipe : nullptr;
  // Takes a pointer to a string member of Recipe, so one lambda serves all four text fields; it
  // returns a copy of the field.
  const auto recipe_text = [recipe](std::string Recipe::*field) -> std::optional<std::string> {
    if (!recipe) return std::nullopt;
    return (*recipe).*field;
  };
  out += '{';
  key(out, "file", true);
  append_json_escaped(out, offer.entry.file_name);
  key(out, "address");
  append_json_escaped(out, offer.entry.address);
  key(out, "own");
  append_flag(out, own);
  key(out, "from");
  append_json_escaped(out, url_host(offer.entry.address));
  key(out, "trust");
  append_json_escaped(out, own ? own_shelf_trust : other_shelf_trust);
  key(out, "id");
  append_optional(out, recipe_text(&Recipe::id));
  key(out, "name");
  append_optional(out, recipe_text(&Recipe::name));
  key(out, "category");
  append_optional(out, recipe_text(&Recipe::category));
  key(out, "summary");
  append_optional(out, recipe_text(&Recipe::summary));
  key(out, "helpers");
  out += std::to_string(recipe ? recipe->helpers.size() : 0);
  key(out, "shows");
  append_optional(out, recipe ? std::optional<std::string>(describe_recipe(*recipe)) : std::nullopt);
  key(out, "state");
  append_json_escaped(out, state_word(offer));
  key(out, "problem");
  // The problem field holds the error only when the offer was refused. Each offer therefore
  // carries either its recipe fields or a problem, never both.
  append_optional(out, offer.result ? std::nullopt : std::optional<std::string>(offer.result.error()));
  out += '}';
}

// A shelf that failed keeps its address and writes a null name, its error as problem, and an empty
// recipes array. A loaded shelf lists its offers in order.
void append_shelf(std::string& out, const ShelfOutcome& shelf) {
  out += '{';
  key(out, "address", true);
  append_json_escaped(out, shelf.address);
  key(out, "name");
  append_optional(out, shelf.result ? std::optional<std::string>(shelf.result->name) : std::nullopt);
  key(out, "problem");
  append_optional(out, shelf.result ? std::nullopt : std::optional<std::string>(shelf.result.error()));
  key(out, "recipes");
  out += '[';
  if (shelf.result) {
    bool first = true;
    for (const OfferOutcome& offer : shelf.result->offers) {
      if (!first) out += ',';
      first = false;
      append_offer(out, offer);
    }
  }
  out += "]}";
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  // Printable ASCII only: where char is unsigned (Linux on Arm) a byte of 0x80 or more
  // would otherwise pass as plain and skip the UTF-8 reading below.
  const auto plain = [](char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x20 && value < 0x80 && byte != '"' && byte != '\\' && byte != '<';
  };
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const char byte = text[at];
    if (plain(byte)) {
      // Plain ASCII runs are copied as they stand.
      std::size_t end = at + 1;
      while (end < text.size() && plain(text[end])) ++end;
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    // Quote and backslash fail plain but are single ASCII bytes, so they are escaped here before
    // the UTF-8 branch.
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += byte;
      ++at;
      continue;
    }
    const utf8::Scalar scalar = utf8::next_scalar(text, at);
    at += scalar.length;
    if (scalar.value < 0x20 || scalar.value == '<' || scalar.value == 0x2028 ||
        scalar.value == 0x2029) {
      append_unicode_escape(out, scalar.value);
    } else {
      utf8::append(out, scalar.value);
    }
  }
  out += '"';
}

std::string json_escape(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still grow the string.
  out.reserve(text.size() + 2);
  append_json_escaped(out, text);
  return out;
}

// The fallback is written as given, without quotes, so it must already be valid JSON, as "null" is
// in json_optional_string.
std::string json_string(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? json_escape(*text) : std::string(fallback);
}

std::string json_optional_string(const std::optional<std::string>& text) {
  return json_string(text, "null");
}

// state.recipes must not be null. The reserve assumes about 700 bytes per app card. "terminal" and
// "setup" are always written as true and false.
std::string page_state_json(const TrayState& state, const PageFacts& facts) {
  std::string out;
  out.reserve(256 + state.apps.size() * 700);
  out += '{';
  key(out, "version", true);
  append_json_escaped(out, version);
  key(out, "note");
  append_json_escaped(out, state.note);
  key(out, "runtime");
  append_json_escaped(out, state.runtime_name);
  key(out, "runtimeOk");
  // runtimeOk is null while runtime_ok holds no value, and otherwise carries the last read's
  // verdict.
  if (state.runtime_ok) {
    append_flag(out, *state.runtime_ok);
  } else {
    out += "null";
  }
  key(out, "terminal");
  append_flag(out, true);
  key(out, "setup");
  append_flag(out, false);
  key(out, "desktop");
  append_json_escaped(out, facts.desktop);
  key(out, "apps");
  out += '[';
  for (std::size_t i = 0; i < state.apps.size(); ++i) {
    if (i > 0) out += ',';
    append_card(out, state.apps[i], state.recipes->recipes);
  }
  out += ']';
  key(out, "shelves");
  out += std::to_string(facts.shelves);
  key(out, "update");
  // With no update offer, the field is null rather than an empty object.
  if (state.update) {
    out += '{';
    key(out, "version", true);
    append_json_escaped(out, state.update->entry.version);
    key(out, "busy");
    append_flag(out, state.update->busy);
    key(out, "waiting");
    append_flag(out, state.update->waiting);
    key(out, "problem");
    append_optional(out, state.update->problem);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// problem is the error of the fetch as a whole, separate from each shelf's own problem field.
std::string shelves_json(std::span<const ShelfOutcome> shelves,
                         const std::optional<std::string>& problem) {
  std::string out = "{";
  key(out, "problem", true);
  append_optional(out, problem);
  key(out, "shelves");
  out += '[';
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (i > 0) out += ',';
    append_shelf(out, shelves[i]);
  }
  out += "]}";
  return out;
}

// A result carries name, shows, warning and replaces; an error carries only the error text.
std::string outcome_json(std::string_view kind,
                         const std::expected<VettedRecipe, std::string>& result) {
  std::string out = "{";
  key(out, "kind", true);
  append_json_escaped(out, kind);
  key(out, "ok");
  append_flag(out, result.has_value());
  if (result) {
    key(out, "name");
    append_json_escaped(out, result->recipe.name);
    key(out, "shows");
    append_json_escaped(out, describe_recipe(result->recipe));
    key(out, "warning");
    append_json_escaped(out, unreviewed_warning);
    key(out, "replaces");
    append_flag(out, result->replaces);
  } else {
    key(out, "error");
    append_json_escaped(out, result.error());
  }
  out += '}';
  return out;
}

// Each item pair becomes an object with its first member under "key" and its second under "value",
// in the given order.
std::string made_json(std::string_view name, std::string_view file,
                      std::span<const MadeItem> items) {
  std::string out = "{";
  key(out, "name", true);
  append_json_escaped(out, name);
  key(out, "file");
  append_json_escaped(out, file);
  key(out, "items");
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    key(out, "key", true);
    append_json_escaped(out, items[i].first);
    key(out, "value");
    append_json_escaped(out, items[i].second);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string_view url_host(std::string_view address) {
  if (address.starts_with("https://")) {
    address.remove_prefix(8);
  } else if (address.starts_with("http://")) {
    address.remove_prefix(7);
  }
  return address.substr(0, address.find_first_of("/?#"));
}

}  // namespace kuvo::tray

namespace kuvo::tray {

// Does nothing while the window is closed. The shelf count stays as PageFacts sets it when no data
// folder is found.
void render_state(TrayLoop& loop) {
  if (!loop.shell.window_is_open()) return;
  const TrayState& state = *loop.tray;
  PageFacts facts;
  if (const auto data_folder = find_data_folder()) facts.shelves = read_shelf_list(*data_folder).size();
  facts.desktop = podman_desktop_offer(state.runtime_name, loop.os_word);
  loop.shell.run_script("render(" + page_state_json(state, facts) + ")");
}

// Sends the shelves held in the tray state together with the fetch-wide problem; does nothing
// while the window is closed.
void send_shelves(TrayLoop& loop, const std::optional<std::string>& problem) {
  if (!loop.shell.window_is_open()) return;
  loop.shell.run_script("shelves(" + shelves_json(loop.tray->shelves, problem) + ")");
}

}  // namespace kuvo::tray
