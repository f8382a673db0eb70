// load_recipes runs at every start of the program: with the built-in recipes and an
// empty (or missing) recipes folder it must cost next to nothing once the built-in
// recipes are parsed. Also measured: a folder of a few added recipes; one of thousands,
// each vetted against those before it, where 8,000 must take about four times as long as
// 2,000 (not sixteen, as the square of their number would); and one run build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kuvo/apps.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_folder.hpp"

namespace fs = std::filesystem;

namespace {

class TempData {
 public:
  TempData() {
    std::string pattern = (fs::temp_directory_path() / "kuvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempData() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string recipe_text(const std::string& id, int port) {
  return "services:\n  " + id + ":\n    image: ghcr.io/example/" + id +
         ":1.0.0\n    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    volumes:\n      - data:/data\n"
         "    environment:\n      TZ: \"${TZ:-UTC}\"\nvolumes:\n  data:\n    name: vorlet-" +
         id + "-data\nx-kuvo:\n  format: 1\n  id: " + id + "\n  name: App " + id +
         "\n  category: Tools\n  summary: A test app.\n  port: " + std::to_string(port) + "\n  ready: /\n";
}

void BM_BuiltinRecipesFirstParse(benchmark::State& state) {
  // What the first call costs: parsing the four texts (measured on copies of the texts,
  // since builtin_recipes() itself parses only once per process).
  for (auto _ : state) {
    for (std::string_view text : kuvo::builtin_recipe_texts()) benchmark::DoNotOptimize(kuvo::parse_recipe(text));
  }
}
BENCHMARK(BM_BuiltinRecipesFirstParse)->Unit(benchmark::kMicrosecond);

void BM_LoadRecipesMissingFolder(benchmark::State& state) {
  (void)kuvo::builtin_recipes();
  TempData data;
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::load_recipes(data.path()));
}
BENCHMARK(BM_LoadRecipesMissingFolder)->Unit(benchmark::kMicrosecond);

void BM_LoadRecipesEmptyFolder(benchmark::State& state) {
  (void)kuvo::builtin_recipes();
  TempData data;
  fs::create_directories(kuvo::recipes_folder(data.path()));
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::load_recipes(data.path()));
}
BENCHMARK(BM_LoadRecipesEmptyFolder)->Unit(benchmark::kMicrosecond);

void BM_LoadRecipesAddedFiles(benchmark::State& state) {
  (void)kuvo::builtin_recipes();
  TempData data;
  fs::create_directories(kuvo::recipes_folder(data.path()));
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    const std::string id = "app" + std::to_string(i);
    std::ofstream(kuvo::recipe_file_path(data.path(), id)) << recipe_text(id, 20000 + i);
  }
  for (auto _ : state) {
    auto list = kuvo::load_recipes(data.path());
    if (list.recipes.size() != 4U + static_cast<std::size_t>(count)) state.SkipWithError("a recipe was refused");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_LoadRecipesAddedFiles)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRecipesAddedFiles)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_BuildAppRunArgs(benchmark::State& state) {
  const kuvo::Recipe& n8n = kuvo::builtin_recipes()[0];
  std::string settings = n8n.settings_text;
  const std::string empty_key = "N8N_ENCRYPTION_KEY=\n";
  settings.replace(settings.find(empty_key), empty_key.size(), "N8N_ENCRYPTION_KEY=0123456789abcdef\n");
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::build_app_run_args(n8n, n8n.port, settings));
}
BENCHMARK(BM_BuildAppRunArgs)->Unit(benchmark::kMicrosecond);

}  // namespace
