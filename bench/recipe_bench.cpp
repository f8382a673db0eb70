// Reading recipes: the four built-in texts (what every start of the program pays once) and
// a recipe at the size limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kuvo/apps.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/yaml.hpp"

namespace {

void BM_BuiltinRecipesFirstParse(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view text : kuvo::builtin_recipe_texts()) {
      auto recipe = kuvo::parse_recipe(text);
      benchmark::DoNotOptimize(recipe);
    }
  }
}
BENCHMARK(BM_BuiltinRecipesFirstParse);

// A valid recipe of format 1 just under 65,536 bytes: many environment settings, each
// with a default, so that every check and the settings text have work to do.
std::string large_recipe() {
  std::string head =
      "name: vorlet-big\nservices:\n  big:\n    image: docker.io/example/big:1.0\n"
      "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    volumes:\n      - data:/data\n"
      "    environment:\n      URL: \"http://localhost:${VORLET_PORT}/\"\n";
  const std::string tail =
      "volumes:\n  data:\n    name: vorlet-big-data\nx-kuvo:\n  format: 1\n  id: big\n"
      "  name: Big\n  category: Testing\n  summary: A recipe at the size limit.\n"
      "  port: 34100\n  ready: /\n";
  std::string text = head;
  for (int i = 0;; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "      SETTING_%05d: \"${SETTING_%05d:-value %d # kept}\"\n", i,
                  i, i);
    if (text.size() + std::string_view(line).size() + tail.size() > kuvo::max_yaml_text_bytes) {
      break;
    }
    text += line;
  }
  return text + tail;
}

void BM_ParseRecipe64KiB(benchmark::State& state) {
  const std::string text = large_recipe();
  if (!kuvo::parse_recipe(text)) {
    state.SkipWithError("the large recipe does not parse");
    return;
  }
  for (auto _ : state) {
    auto recipe = kuvo::parse_recipe(text);
    benchmark::DoNotOptimize(recipe);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseRecipe64KiB);

void BM_ParseYaml64KiB(benchmark::State& state) {
  const std::string text = large_recipe();
  for (auto _ : state) {
    auto tree = kuvo::parse_yaml(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseYaml64KiB);

}  // namespace
