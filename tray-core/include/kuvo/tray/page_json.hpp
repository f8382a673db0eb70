#pragma once
// The JSON the program hands to the dashboard page's four functions (render, shelves,
// outcome, made), written field by field with the keys in a fixed order and no white
// space between tokens.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuvo/recipe_folder.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/state.hpp"

namespace kuvo::tray {

// The text as a JSON string, quotes included: '"' and '\' escaped with a backslash, "<"
// as \u003c (no text can end the page's script element), every character below U+0020
// and U+2028 and U+2029 as \u and four lower-case hexadecimal digits, everything else as
// UTF-8. Texts come from shelves, recipes, errors and child output, so bytes that are not
// UTF-8 are written as U+FFFD (one per maximal invalid sequence), keeping the JSON valid.
std::string json_escape(std::string_view text);
void append_json_escaped(std::string& out, std::string_view text);
// The escaped text when there is one, else the fallback as it stands.
std::string json_string(const std::optional<std::string>& text, std::string_view fallback);
// The escaped text, or null.
std::string json_optional_string(const std::optional<std::string>& text);

// What the page state needs from outside the tray's state, looked up at each render.
struct PageFacts {
  // Addresses in the list of shelves (0 without a data folder).
  std::size_t shelves = 0;
  // "open", "page" or "" (see podman_desktop_offer).
  std::string desktop;
};

// The argument of render(): the version, note, runtime, the flags, one card per app,
// the shelves count and the update.
std::string page_state_json(const TrayState& state, const PageFacts& facts);
// The argument of shelves(): the problem and one report per shelf.
std::string shelves_json(std::span<const ShelfOutcome> shelves,
                         const std::optional<std::string>& problem);
// The argument of outcome(), for kind "preview" or "add".
std::string outcome_json(std::string_view kind,
                         const std::expected<VettedRecipe, std::string>& result);
// One password of an app: the setting's name and its value.
using MadeItem = std::pair<std::string, std::string>;
// The argument of made().
std::string made_json(std::string_view name, std::string_view file,
                      std::span<const MadeItem> items);

// The trust sentence of an offer from the program's own shelf, and of any other.
inline constexpr std::string_view own_shelf_trust =
    "It comes from the Kuvo's own shelf. The Kuvo team tries every recipe before it is put "
    "there.";
inline constexpr std::string_view other_shelf_trust =
    "The Kuvo team did not review it. Install it only if you trust who gave you the address: "
    "it runs a program on this computer.";
inline constexpr std::string_view unreviewed_warning =
    "Nobody has reviewed this recipe. It runs a program from the image named above: add it "
    "only if you trust who gave it to you.";

// The host part of an address: without a leading "https://" or "http://", up to the first
// "/", "?" or "#".
std::string_view url_host(std::string_view address);

}  // namespace kuvo::tray

namespace kuvo::tray {

// Evaluates "render({})" with the page state in the open page; nothing while the window
// is closed. Reads the list of shelves and looks for Podman Desktop each time.
void render_state(TrayLoop& loop);
// Evaluates "shelves({})" with the stored shelf reports and the problem; nothing while
// the window is closed.
void send_shelves(TrayLoop& loop, const std::optional<std::string>& problem);

}  // namespace kuvo::tray
