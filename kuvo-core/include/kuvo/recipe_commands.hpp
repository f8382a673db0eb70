#pragma once
// The recipe commands of the engine: check a recipe before taking it, add it to the list
// of apps, forget an added app again, and keep a list of shelves with what each offers.
// Each writes its lines to the host context's output and returns success or one sentence.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kuvo/host.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/shelf.hpp"

namespace kuvo {

// What a recipe would run, in lines joined by "\n" (no final line feed): name and
// category, summary, images, helpers, address, data, network, the apps it reaches and its
// secrets. The tray's preview shows the same text.
std::string describe_recipe(const Recipe& recipe);

// kuvo check <file>: reads the recipe (a file or an https address), describes it and
// vets it against the host's recipes. Stores nothing.
std::expected<void, std::string> check_command(Host& host,
                                               std::span<const std::string> command_line);
// kuvo add <file>: keeps the recipe in the recipes folder (with its origin when it came
// from the web), describes it and says how far it can be trusted.
std::expected<void, std::string> add_command(Host& host,
                                             std::span<const std::string> command_line);
// kuvo forget <app>: takes an added recipe out of the list, once no container of the app
// is left. Its data and settings stay.
std::expected<void, std::string> forget_command(Host& host,
                                                std::span<const std::string> command_line);
// kuvo shelf | kuvo shelf add <address> | kuvo shelf forget <address>.
std::expected<void, std::string> shelf_command(Host& host,
                                               std::span<const std::string> command_line);

// The text `kuvo shelf` prints for what fetch_shelves found (no final line feed): one
// block per shelf, blank lines between them, then the trust notes; or the sentence that
// no shelf is named.
std::string describe_shelves(std::span<const ShelfOutcome> outcomes);

// The host name of the program's own shelf address, as the trust note names it.
std::string_view own_shelf_host();

}  // namespace kuvo
