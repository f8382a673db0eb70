/*
 * Builds the tray menu as a flat list of items and keeps each item's text and enabled flag in step
 * with app status and update offers. build_tray_menu appends items in display order, and each
 * returned handle is that item's index in model.items. tray_state_from moves the result into a
 * TrayState. update_app_items and update_item_text rewrite items in the model, and redraw_app and
 * redraw_update_item then push just those items to the shell. The model must change before the
 * push, because push_item reads the text back from loop.tray->menu.
 */
#include "kuvo/tray/menu.hpp"

#include <memory>
#include <utility>

#include "kuvo/kuvo.hpp"

namespace kuvo::tray {

namespace {

// A handle is a position in model.items: the first item appended gets 0, the next 1, and so on.
// Removing or reordering items would make the handles kept in AppView and TrayState point at other
// items.
MenuHandle append(MenuModel& model, MenuItemKind kind, std::optional<MenuHandle> parent,
                  std::string id, std::string text, bool enabled) {
  model.items.push_back(MenuItem{kind, parent, std::move(id), std::move(text), enabled});
  return model.items.size() - 1;
}

MenuHandle action(MenuModel& model, std::string id, std::string text, bool enabled,
                  std::optional<MenuHandle> parent = std::nullopt) {
  return append(model, MenuItemKind::Action, parent, std::move(id), std::move(text), enabled);
}

void separator(MenuModel& model, std::optional<MenuHandle> parent = std::nullopt) {
  append(model, MenuItemKind::Separator, parent, {}, {}, false);
}

// at() throws std::out_of_range for a handle past the end rather than writing outside the list.
void set_item(MenuModel& model, MenuHandle handle, std::string text, bool enabled) {
  MenuItem& item = model.items.at(handle);
  item.text = std::move(text);
  item.enabled = enabled;
}

}  // namespace

// Uses the recipes found in the data folder when there is one. Otherwise it falls back to the
// built-in recipes, with the list's second member left empty.
SharedRecipes read_app_views() {
  if (const auto data_folder = find_data_folder()) {
    return std::make_shared<const RecipeList>(load_recipes(*data_folder));
  }
  return std::make_shared<const RecipeList>(RecipeList{builtin_recipes(), {}});
}

// Every item in each app's submenu starts disabled. Only update_app_items later enables "open" and
// "stop", once status or busy state is known. The handles of the note and update items are kept so
// that later code can rewrite them in place.
TrayMenu build_tray_menu(const RecipeList& recipes, std::string_view note) {
  TrayMenu menu;
  MenuModel& model = menu.model;
  // The title has an empty id and is disabled, so it only shows text and never sends a message.
  action(model, {}, title_text(), false);
  action(model, "window", "Open the Kuvo", true);
  separator(model);
  for (const Recipe& recipe : recipes.recipes) {
    AppView view;
    view.recipe = &recipe;
    // The submenu's handle is the parent of the next four items, so those four are appended right
    // after it.
    view.submenu = append(model, MenuItemKind::Submenu, std::nullopt, {}, recipe.name, true);
    view.open_item = action(model, "open:" + recipe.id, "Start and open", false, view.submenu);
    view.stop_item = action(model, "stop:" + recipe.id, "Stop", false, view.submenu);
    separator(model, view.submenu);
    // An empty, disabled placeholder whose text is filled in elsewhere.
    view.address_item = action(model, {}, {}, false, view.submenu);
    menu.apps.push_back(std::move(view));
  }
  separator(model);
  menu.note_item = action(model, {}, std::string(note), false);
  action(model, "refresh", "Refresh", true);
  action(model, "data", "Open the data folder", true);
  menu.update_item = action(model, "update", "Look for a newer version", true);
  separator(model);
  action(model, "quit", "Quit (apps keep running)", true);
  return menu;
}

// The menu is taken by value and its parts are moved out, so the caller's menu is left emptied.
TrayState tray_state_from(SharedRecipes recipes, TrayMenu menu) {
  TrayState state;
  state.recipes = std::move(recipes);
  state.apps = std::move(menu.apps);
  state.menu = std::move(menu.model);
  state.note_item = menu.note_item;
  state.update_item = menu.update_item;
  return state;
}

// Example: an app named "Notes" with status Ready and not busy becomes "Notes  -  running", with
// "Open" and "Stop" both enabled. With busy "stop" it reads "Notes  -  stopping ..." and both
// actions are disabled. Only the three changed handles are returned, so callers push just those.
std::vector<MenuHandle> update_app_items(MenuModel& model, const AppView& view) {
  const auto label = status_label(view.status, view.busy);
  std::string text = view.recipe->name;
  if (label) text += "  -  " + std::string(*label);
  set_item(model, view.submenu, std::move(text), true);
  const bool idle = !view.busy;
  set_item(model, view.open_item, std::string(open_label(view.status)), idle);
  set_item(model, view.stop_item, "Stop", idle && is_running(view.status));
  return {view.submenu, view.open_item, view.stop_item};
}

// waiting is checked before busy, so an offer marked both shows the waiting text.
void update_item_text(MenuModel& model, MenuHandle item, const std::optional<UpdateOffer>& offer) {
  if (!offer) {
    set_item(model, item, "Look for a newer version", true);
  } else if (offer->waiting) {
    set_item(model, item, "Update waits for the work under way ...", false);
  } else if (offer->busy) {
    set_item(model, item, "Updating ...", false);
  } else {
    set_item(model, item, "Update to version " + offer->entry.version, true);
  }
}

// A busy word takes precedence over any status. A busy word not listed, such as "open", shows
// "starting ...". With no status and no busy word the result is nullopt, and the submenu shows
// just the app name.
std::optional<std::string_view> status_label(const std::optional<AppState>& status,
                                             const std::optional<std::string>& busy) {
  if (busy) {
    if (*busy == "stop") return "stopping ...";
    if (*busy == "remove") return "removing ...";
    if (*busy == "model") return "fetching a model ...";
    if (*busy == "backup") return "backing up ...";
    return "starting ...";
  }
  if (!status) return std::nullopt;
  switch (status->kind) {
    case AppState::Kind::NotThere:
      return "not installed";
    case AppState::Kind::Starting:
      return "starting ...";
    case AppState::Kind::Ready:
      return "running";
    case AppState::Kind::Other:
      break;
  }
  return is_partly_running(status->text) ? "partly running" : "stopped";
}

std::string_view open_label(const std::optional<AppState>& status) {
  if (status && status->kind == AppState::Kind::Ready) return "Open";
  if (status && status->kind == AppState::Kind::NotThere) return "Install and open";
  return "Start and open";
}

// Starting counts as running, so Stop stays enabled while an app is still starting.
bool is_running(const std::optional<AppState>& status) {
  if (!status) return false;
  switch (status->kind) {
    case AppState::Kind::NotThere:
      return false;
    case AppState::Kind::Starting:
    case AppState::Kind::Ready:
      return true;
    case AppState::Kind::Other:
      break;
  }
  return is_partly_running(status->text);
}

bool is_partly_running(std::string_view state_text) { return state_text == "partly running"; }

}  // namespace kuvo::tray

namespace kuvo::tray {

namespace {

void push_item(TrayLoop& loop, MenuHandle handle) {
  const MenuItem& item = loop.tray->menu.items.at(handle);
  loop.shell.set_menu_item(handle, item.text, item.enabled);
}

}  // namespace

void redraw_app(TrayLoop& loop, const AppView& view) {
  for (const MenuHandle handle : update_app_items(loop.tray->menu, view)) push_item(loop, handle);
}

void redraw_update_item(TrayLoop& loop) {
  TrayState& state = *loop.tray;
  update_item_text(state.menu, state.update_item, state.update);
  push_item(loop, state.update_item);
}

}  // namespace kuvo::tray
