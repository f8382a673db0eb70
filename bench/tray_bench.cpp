// The tray's main thread must never stutter: each event is handled and the open page
// rendered well within a frame. Measured: the page state's JSON for the four built-in
// apps and for 40 apps, the shelves' JSON with 50 offers, a whole render (with its look at
// the list of shelves and for Podman Desktop), a state read of 40 apps handled with the
// window open, and the note cut from a 1 MiB text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/page_json.hpp"
#include "kuvo/tray/state.hpp"
#include "kuvo/tray/tray.hpp"
#include "../tests/tray-core/quiet_shell.hpp"

namespace fs = std::filesystem;
using namespace kuvo::tray;

namespace {

// A format-1 recipe for the given id and port whose shown name carries double quotes, which JSON
// text must escape, and whose TOKEN setting comes from a secret.
std::string recipe_text(const std::string& id, int port) {
  return "services:\n  " + id + ":\n    image: ghcr.io/example/" + id +
         ":1.0.0\n    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    volumes:\n      - data:/data\n"
         "    environment:\n      TOKEN: \"${APP_TOKEN}\"\n      TZ: \"${TZ:-UTC}\"\n"
         "volumes:\n  data:\n    name: vorlet-" + id + "-data\n"
         "x-kuvo:\n  format: 1\n  id: " + id + "\n  name: App \"" + id + "\" <beta>\n"
         "  category: Testing\n  summary: An app that says who it is, with a longer summary line.\n"
         "  port: " + std::to_string(port) + "\n  ready: /\n  secrets:\n    APP_TOKEN: 24\n";
}

// The built-in recipes and `added` more.
std::shared_ptr<kuvo::RecipeList> recipes_with(int added) {
  // Built-in recipes come first, then the added ones: 36 added make the 40 apps the benchmarks are
  // named after, app0 to app35 on ports 40000 to 40035.
  auto list = std::make_shared<kuvo::RecipeList>();
  list->recipes = kuvo::builtin_recipes();
  for (int i = 0; i < added; ++i) {
    auto recipe = kuvo::parse_recipe(recipe_text("app" + std::to_string(i), 40000 + i));
    if (!recipe) throw std::runtime_error(recipe.error());
    // Two origins alternate: app0 and app2 get the first address, app1 and app3 the second.
    recipe->origin = i % 2 == 0 ? "https://kuvo.veltmar.ai/shelf/app.yaml" : "https://lab.example/s/app.yaml";
    list->recipes.push_back(std::move(*recipe));
  }
  return list;
}

TrayState state_of(const std::shared_ptr<kuvo::RecipeList>& list) {
  // The state is built from the list and its menu and marked as having a working runtime before
  // each app view is filled in.
  TrayState state = tray_state_from(list, build_tray_menu(*list, "Podman is running"));
  state.runtime_ok = true;
  // Views cycle through four cases by index: view 0 ready, 1 exited, 2 not there, 3 busy opening
  // with download progress, and view 5 is exited again. Each address uses port 40000 plus the
  // view's index.
  for (std::size_t i = 0; i < state.apps.size(); ++i) {
    AppView& view = state.apps[i];
    view.address = "http://127.0.0.1:" + std::to_string(40000 + i) + "/";
    switch (i % 4) {
      case 0: view.status = kuvo::AppState::ready(); break;
      case 1: view.status = kuvo::AppState::other("exited"); break;
      case 2: view.status = kuvo::AppState::not_there(); break;
      default: view.busy = "open"; view.progress = "Downloading ghcr.io/example/app:1.0.0 (35%)"; break;
    }
  }
  return state;
}

// A loop over the state whose jobs are dropped, with a data folder holding a list of
// three shelves.
struct Loop {
  // The loop gets the shell member, a poster on a fresh queue, a job callback that drops every job
  // and a string callback that always succeeds.
  explicit Loop(TrayState state)
      : loop{shell, EventPoster(std::make_shared<EventQueue>()), [](Job) {},
             [](const std::string&) -> std::expected<void, std::string> { return {}; }, "linux", false,
             std::move(state), std::nullopt, false} {
    // mkdtemp replaces the six X's in place and makes the folder; on failure the setup throws.
    std::string pattern = (fs::temp_directory_path() / "kuvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // The folder then gets a list of three shelf addresses, and KUVO_HOME points at it for the
    // rest of the process.
    folder = pattern;
    (void)kuvo::write_shelf_list(folder, {"https://a.example/s.yaml", "https://b.example/s.yaml",
                                          "https://c.example/s.yaml"});
    ::setenv("KUVO_HOME", folder.c_str(), 1);
  }
  ~Loop() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // shell is declared before loop, so it is already built when loop's initializer passes it in;
  // swapping these members would hand loop an unbuilt shell.
  QuietShell shell;
  TrayLoop loop;
  fs::path folder;
};

void BM_PageStateJsonBuiltins(benchmark::State& bench) {
  const TrayState state = state_of(recipes_with(0));
  // Only page_state_json is timed; the state is built once, outside the loop.
  for (auto _ : bench) benchmark::DoNotOptimize(page_state_json(state, PageFacts{3, "page"}));
}
BENCHMARK(BM_PageStateJsonBuiltins);

void BM_PageStateJson40Apps(benchmark::State& bench) {
  const TrayState state = state_of(recipes_with(36));
  for (auto _ : bench) benchmark::DoNotOptimize(page_state_json(state, PageFacts{3, "page"}));
}
BENCHMARK(BM_PageStateJson40Apps);

void BM_RenderState40Apps(benchmark::State& bench) {
  Loop loop(state_of(recipes_with(36)));
  for (auto _ : bench) render_state(loop.loop);
}
BENCHMARK(BM_RenderState40Apps);

void BM_ShelvesJson50Offers(benchmark::State& bench) {
  const auto list = recipes_with(0);
  std::vector<kuvo::ShelfOutcome> shelves;
  // Five shelves of ten offers make 50: ids run offer0 to offer49, and shelf 2's fourth offer is
  // offer23 on port 41023.
  for (int s = 0; s < 5; ++s) {
    kuvo::ShelfOffers offers{"Shelf " + std::to_string(s), {}};
    for (int r = 0; r < 10; ++r) {
      const std::string id = "offer" + std::to_string(s * 10 + r);
      const std::string address = "https://lab.example/s" + std::to_string(s) + "/" + id + ".yaml";
      const std::string text = recipe_text(id, 41000 + s * 10 + r);
      // Each offer is vetted against the built-in recipes only, not against the other offers; a
      // refusal throws.
      auto vetted = kuvo::vet_recipe_text(text, list->recipes);
      if (!vetted) throw std::runtime_error(vetted.error());
      offers.offers.push_back({{id + ".yaml", address}, kuvo::OfferedRecipe{text, std::move(*vetted), kuvo::OfferState::New}});
    }
    shelves.push_back({"https://lab.example/s" + std::to_string(s) + "/shelf.yaml", std::move(offers)});
  }
  for (auto _ : bench) benchmark::DoNotOptimize(shelves_json(shelves, std::nullopt));
}
BENCHMARK(BM_ShelvesJson50Offers);

void BM_HandleStateRead40Apps(benchmark::State& bench) {
  Loop loop(state_of(recipes_with(36)));
  StateReport report{"Podman", {}};
  // One row per app view, each ready at the same address, so the report covers all 40 apps.
  for (const AppView& view : loop.loop.tray->apps) {
    report.apps.push_back({view.recipe->id, kuvo::AppState::ready(), "http://127.0.0.1:1/"});
  }
  for (auto _ : bench) handle_event(loop.loop, StateRead{report});
}
BENCHMARK(BM_HandleStateRead40Apps);

void BM_ShortenText1MiBLine(benchmark::State& bench) {
  // One line of 1,048,576 x's with no line break.
  const std::string text(1 << 20, 'x');
  for (auto _ : bench) benchmark::DoNotOptimize(shorten_text(text));
}
BENCHMARK(BM_ShortenText1MiBLine);

void BM_ShortenText1MiBBlankLinesFirst(benchmark::State& bench) {
  // Five-byte blank lines are added until there are at least 1 MiB: 209,716 of them, 1,048,580
  // bytes, before the one line with text.
  std::string text;
  while (text.size() < (1 << 20)) text += "   \r\n";
  text += "the line";
  for (auto _ : bench) benchmark::DoNotOptimize(shorten_text(text));
}
BENCHMARK(BM_ShortenText1MiBBlankLinesFirst);

}  // namespace
