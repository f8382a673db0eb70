#pragma once
// The tray menu as a model: its items, the per-app submenus and how they follow an app's
// state, and the texts that describe that state (shared with the page).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/tray/shell.hpp"
#include "kuvo/tray/state.hpp"

namespace kuvo::tray {

// The recipe list of the tray: load_recipes of the data folder, with the problems of the
// refused added recipes; the built-in recipes alone without a data folder.
SharedRecipes read_app_views();

// The menu and one view per recipe, in list order, each view with its start values.
struct TrayMenu {
  MenuModel model;
  std::vector<AppView> apps;
  MenuHandle note_item = 0;
  MenuHandle update_item = 0;
};

// The title, "Open the Kuvo", one submenu per app (its open, stop and address items),
// the note, "Refresh", "Open the data folder", the update item and "Quit (apps keep
// running)". The recipes must outlive the views.
TrayMenu build_tray_menu(const RecipeList& recipes, std::string_view note);

// A state at its start values over the recipe list and the menu built from it.
TrayState tray_state_from(SharedRecipes recipes, TrayMenu menu);

// The app's submenu label, its open item's text and enabling and its stop item's enabling,
// written into the model. Gives the three items changed (submenu, open, stop).
std::vector<MenuHandle> update_app_items(MenuModel& model, const AppView& view);

// "Look for a newer version", "Updating ..." (not enabled) or "Update to version {}",
// written into the model's update item.
void update_item_text(MenuModel& model, MenuHandle item, const std::optional<UpdateOffer>& offer);

// What the app is doing or what state it is in; none when nothing is known.
std::optional<std::string_view> status_label(const std::optional<AppState>& status,
                                             const std::optional<std::string>& busy);
// "Open", "Install and open" or "Start and open".
std::string_view open_label(const std::optional<AppState>& status);
bool is_running(const std::optional<AppState>& status);
bool is_partly_running(std::string_view state_text);

}  // namespace kuvo::tray

namespace kuvo::tray {

// update_app_items on the live menu: the model and the shell's menu both change.
void redraw_app(TrayLoop& loop, const AppView& view);
// update_item_text for the tray's update offer on the live menu.
void redraw_update_item(TrayLoop& loop);

}  // namespace kuvo::tray
