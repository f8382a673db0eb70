/*
 * Tests the tray's menu logic, which has no side effects. It checks how an app's optional state
 * and optional busy verb become a status label, an open-item text and a running flag. It checks
 * how build_tray_menu lays the menu out as one flat item list, where child items name their parent
 * by index, and returns per-app views that hold those indices. It checks how update_app_items and
 * update_item_text then use the indices to rewrite texts and enabling in place. The read test
 * clears the data-folder environment so that only the built-in recipe list is left.
 */
#include "kuvo/tray/menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kuvo/apps.hpp"
#include "test_support.hpp"

namespace {

using kuvo::AppState;
using kuvo::tray::MenuItemKind;
using kuvo::tray::MenuModel;

// Copies status_label's text into an owned std::string so EXPECT_EQ can compare it by value with
// the table; when status_label gives nothing, the result stays empty.
std::optional<std::string> label(const std::optional<AppState>& status,
                                 const std::optional<std::string>& busy) {
  const auto text = kuvo::tray::status_label(status, busy);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// A busy verb outranks the state. "stop", "remove", "model" and "backup" each have their own
// words, and any other verb, "open" and "anything" included, reads "starting ...". Without a verb,
// only the exact text "partly running" is shown as it stands; every other state of the other kind,
// even "Partly running" with a capital, reads "stopped". No state and no verb gives no label at
// all.
TEST(StatusLabel, EveryRow) {
  struct Case {
    std::optional<std::string> busy;
    std::optional<AppState> status;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"stop", AppState::ready(), "stopping ..."},
      {"remove", AppState::other("exited"), "removing ..."},
      {"model", std::nullopt, "fetching a model ..."},
      {"backup", AppState::ready(), "backing up ..."},
      {"open", AppState::not_there(), "starting ..."},
      {"anything", AppState::ready(), "starting ..."},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, AppState::not_there(), "not installed"},
      {std::nullopt, AppState::starting(), "starting ..."},
      {std::nullopt, AppState::ready(), "running"},
      {std::nullopt, AppState::other("partly running"), "partly running"},
      {std::nullopt, AppState::other("exited"), "stopped"},
      {std::nullopt, AppState::other("created"), "stopped"},
      {std::nullopt, AppState::other("Partly running"), "stopped"},
  };
  // The failure message prints the busy verb, or "-" when there is none, and the state's shown
  // text, so a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(label(c.status, c.busy), c.label) << c.busy.value_or("-") << " "
                                                << (c.status ? c.status->shown_text() : "none");
  }
}

// Only ready gives "Open", and not_there asks to install. Starting and the exact "partly running"
// count as running, but "partly running " with a trailing space does not, so the match is exact.
TEST(OpenLabelAndRunning, EveryStatus) {
  struct Case {
    std::optional<AppState> status;
    const char* open;
    bool running;
  };
  const Case cases[] = {
      {std::nullopt, "Start and open", false},
      {AppState::not_there(), "Install and open", false},
      {AppState::starting(), "Start and open", true},
      {AppState::ready(), "Open", true},
      {AppState::other("partly running"), "Start and open", true},
      {AppState::other("exited"), "Start and open", false},
      {AppState::other("partly running "), "Start and open", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.status ? c.status->shown_text() : "none";
    EXPECT_EQ(kuvo::tray::open_label(c.status), c.open) << shown;
    EXPECT_EQ(kuvo::tray::is_running(c.status), c.running) << shown;
  }
}

// (kind, parent, id, text, enabled) of every item.
using Row = std::tuple<MenuItemKind, std::optional<std::size_t>, std::string, std::string, bool>;
// Flattens each item into a tuple so the whole menu compares in one EXPECT_EQ, and a mismatch
// prints the rows that differ.
std::vector<Row> rows(const MenuModel& model) {
  std::vector<Row> out;
  for (const auto& item : model.items) out.emplace_back(item.kind, item.parent, item.id, item.text, item.enabled);
  return out;
}

// Built-in recipes 0 and 3 are the ones that appear below as n8n and Ollama.
kuvo::RecipeList two_apps() {
  kuvo::RecipeList list;
  list.recipes = {kuvo::builtin_recipes()[0], kuvo::builtin_recipes()[3]};
  return list;
}

// Parents are indices into the same item list: n8n's submenu is item 3 and Ollama's is item 8.
// Each submenu is followed by open, stop, a separator and an empty, disabled address item. The
// version header and the note have empty ids and are disabled, and the note text passed in lands
// at item 14.
TEST(BuildTrayMenu, ItemsInOrderWithTheirIdsTextsAndEnabling) {
  const kuvo::RecipeList list = two_apps();
  const auto menu = kuvo::tray::build_tray_menu(list, "Starting what was running before ...");
  const auto A = MenuItemKind::Action;
  const auto S = MenuItemKind::Separator;
  const auto M = MenuItemKind::Submenu;
  const std::vector<Row> expected = {
      {A, std::nullopt, "", "Veltmar AI Kuvo 0.2.0-alpha.15", false},
      {A, std::nullopt, "window", "Open the Kuvo", true},
      {S, std::nullopt, "", "", false},
      {M, std::nullopt, "", "n8n", true},
      {A, 3, "open:n8n", "Start and open", false},
      {A, 3, "stop:n8n", "Stop", false},
      {S, 3, "", "", false},
      {A, 3, "", "", false},
      {M, std::nullopt, "", "Ollama", true},
      {A, 8, "open:ollama", "Start and open", false},
      {A, 8, "stop:ollama", "Stop", false},
      {S, 8, "", "", false},
      {A, 8, "", "", false},
      {S, std::nullopt, "", "", false},
      {A, std::nullopt, "", "Starting what was running before ...", false},
      {A, std::nullopt, "refresh", "Refresh", true},
      {A, std::nullopt, "data", "Open the data folder", true},
      {A, std::nullopt, "update", "Look for a newer version", true},
      {S, std::nullopt, "", "", false},
      {A, std::nullopt, "quit", "Quit (apps keep running)", true},
  };
  EXPECT_EQ(rows(menu.model), expected);
  ASSERT_EQ(menu.apps.size(), 2u);
  // The view's recipe points into list.recipes itself, as pointer equality shows, so list must
  // stay alive while the menu uses it.
  EXPECT_EQ(menu.apps[1].recipe, &list.recipes[1]);
  EXPECT_EQ(menu.apps[1].submenu, 8u);
  EXPECT_EQ(menu.apps[1].open_item, 9u);
  EXPECT_EQ(menu.apps[1].stop_item, 10u);
  // These indices are the positions in the expected rows: 8 is the submenu, 9 open, 10 stop, 11
  // the separator and 12 the address item.
  EXPECT_EQ(menu.apps[1].address_item, 12u);
  EXPECT_EQ(menu.note_item, 14u);
  EXPECT_EQ(menu.update_item, 17u);
  // A fresh view has neither state nor verb, yet its open item is built disabled, while
  // update_app_items enables open when the state is unknown.
  EXPECT_FALSE(menu.apps[0].status);
  EXPECT_FALSE(menu.apps[0].busy);
}

// The same view is reused across cases, so each case must overwrite what the previous one set. The
// submenu text is the name, two spaces, a dash, two spaces and the status label, or the bare name
// when there is no label. Any busy verb disables both open and stop; without a verb, open stays
// enabled and stop follows is_running.
TEST(UpdateAppItems, FollowTheStateAndTheBusyVerb) {
  const kuvo::RecipeList list = two_apps();
  auto menu = kuvo::tray::build_tray_menu(list, "");
  auto& view = menu.apps[0];
  struct Case {
    std::optional<AppState> status;
    std::optional<std::string> busy;
    const char* label;
    const char* open;
    bool open_enabled;
    bool stop_enabled;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "n8n", "Start and open", true, false},
      {AppState::not_there(), std::nullopt, "n8n  -  not installed", "Install and open", true, false},
      {AppState::starting(), std::nullopt, "n8n  -  starting ...", "Start and open", true, true},
      {AppState::ready(), std::nullopt, "n8n  -  running", "Open", true, true},
      {AppState::other("partly running"), std::nullopt, "n8n  -  partly running", "Start and open", true, true},
      {AppState::other("exited"), std::nullopt, "n8n  -  stopped", "Start and open", true, false},
      {AppState::ready(), "open", "n8n  -  starting ...", "Open", false, false},
      {AppState::ready(), "stop", "n8n  -  stopping ...", "Open", false, false},
      {AppState::other("exited"), "remove", "n8n  -  removing ...", "Start and open", false, false},
      {AppState::ready(), "model", "n8n  -  fetching a model ...", "Open", false, false},
      {AppState::ready(), "backup", "n8n  -  backing up ...", "Open", false, false},
  };
  for (const Case& c : cases) {
    view.status = c.status;
    view.busy = c.busy;
    const auto changed = kuvo::tray::update_app_items(menu.model, view);
    // update_app_items returns exactly the three indices it rewrote, in the order submenu, open,
    // stop.
    EXPECT_EQ(changed, (std::vector<std::size_t>{view.submenu, view.open_item, view.stop_item}));
    const auto& items = menu.model.items;
    EXPECT_EQ(items[view.submenu].text, c.label);
    EXPECT_TRUE(items[view.submenu].enabled);
    EXPECT_EQ(items[view.open_item].text, c.open) << c.label;
    EXPECT_EQ(items[view.open_item].enabled, c.open_enabled) << c.label;
    EXPECT_EQ(items[view.stop_item].text, "Stop");
    EXPECT_EQ(items[view.stop_item].enabled, c.stop_enabled) << c.label;
  }
  // The other app's items are untouched.
  EXPECT_EQ(menu.model.items[menu.apps[1].submenu].text, "Ollama");
}

// With both KUVO_HOME and HOME unset there is no data folder. read_app_views still gives a list,
// holding the built-in recipes in their own order and no problems.
TEST(ReadAppViews, WithoutADataFolderTheBuiltInAppsAlone) {
  kuvo::test::ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  kuvo::test::ScopedEnv no_home("HOME", std::nullopt);
  const auto list = kuvo::tray::read_app_views();
  std::vector<std::string> ids;
  for (const kuvo::Recipe& recipe : list->recipes) ids.push_back(recipe.id);
  std::vector<std::string> builtin_ids;
  for (const kuvo::Recipe& recipe : kuvo::builtin_recipes()) builtin_ids.push_back(recipe.id);
  EXPECT_EQ(ids, builtin_ids);
  EXPECT_TRUE(list->problems.empty());
}

// item is a reference into model.items, read after each call to see the change made in place. An
// offer that is not busy gives an enabled "Update to version" text, a busy one gives a disabled
// "Updating ...", and no offer brings back the enabled look-up text.
TEST(UpdateItemText, ThreeStates) {
  const kuvo::RecipeList list = two_apps();
  auto menu = kuvo::tray::build_tray_menu(list, "");
  const auto& item = menu.model.items[menu.update_item];
  kuvo::tray::UpdateOffer offer{{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"}, {}, false};
  kuvo::tray::update_item_text(menu.model, menu.update_item, offer);
  EXPECT_EQ(item.text, "Update to version 0.3.0");
  EXPECT_TRUE(item.enabled);
  offer.busy = true;
  kuvo::tray::update_item_text(menu.model, menu.update_item, offer);
  EXPECT_EQ(item.text, "Updating ...");
  EXPECT_FALSE(item.enabled);
  kuvo::tray::update_item_text(menu.model, menu.update_item, std::nullopt);
  EXPECT_EQ(item.text, "Look for a newer version");
  EXPECT_TRUE(item.enabled);
}

}  // namespace
