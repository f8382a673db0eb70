#pragma once
// Shared pieces of the tests of remove, logs, model, backup and restore against a fake
// runtime: the fixture, recipes with data volumes, and recorded calls as short texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/recipe.hpp"
#include "test_support.hpp"

namespace kuvo::test {

// sample_recipe with named volumes: app_volumes mounted by the app service, and
// helper_volumes[i] by the i-th helper. The app's name is "The <id>", so that sentences
// that use the name and sentences that use the id tell apart.
inline Recipe recipe_with_volumes(const std::string& id, std::uint16_t port,
                                  const std::vector<std::string>& helpers,
                                  const std::vector<std::string>& app_volumes,
                                  const std::vector<std::vector<std::string>>& helper_volumes = {}) {
  Recipe recipe = sample_recipe(id, port, helpers);
  recipe.name = "The " + id;
  auto mount = [&recipe](RecipeService& service, const std::string& volume) {
    std::string key = volume.substr(volume.rfind('-') + 1);
    service.mounts.push_back(VolumeMount{volume, "/data/" + key, key});
    bool declared = false;
    for (const RecipeVolume& known : recipe.volumes) declared = declared || known.name == volume;
    if (!declared) recipe.volumes.push_back(RecipeVolume{key, volume});
  };
  for (const std::string& volume : app_volumes) mount(recipe.app, volume);
  for (std::size_t i = 0; i < helper_volumes.size() && i < recipe.helpers.size(); ++i) {
    for (const std::string& volume : helper_volumes[i]) mount(recipe.helpers[i], volume);
  }
  return recipe;
}

// Every call, as its arguments joined with one blank.
inline std::vector<std::string> call_lines(const std::vector<FakeCall>& calls) {
  std::vector<std::string> out;
  for (const FakeCall& call : calls) out.push_back(call.joined());
  return out;
}

// Containers without labels, from (name, state) pairs.
inline std::vector<FakeContainer> containers_in(
    const std::vector<std::pair<std::string, std::string>>& names_and_states) {
  std::vector<FakeContainer> out;
  for (const auto& [name, state] : names_and_states) out.push_back(FakeContainer{name, state, {}});
  return out;
}

// Puts a wrapper in front of the fake program's script: the shell lines run first, with
// the call's arguments, and then the fake records the call and answers. Call it once,
// after the last answer() for the program: answer() writes the script anew and so drops
// the wrapper.
inline void run_before_fake(FakeRuntime& fake, const std::string& program, const std::string& lines) {
  const std::filesystem::path script = fake.bin_folder() / program;
  const std::filesystem::path inner = fake.folder() / (program + ".answers");
  std::filesystem::rename(script, inner);
  write_script(script, "#!/bin/sh\n" + lines + "exec '" + inner.string() + "' \"$@\"\n");
}

// A wrapper (run_before_fake) that makes "volume export VOLUME -o FILE" write the line
// "tar of VOLUME" into FILE before the fake answers (so a failed export leaves a cut-off
// file, as a real one may).
inline void write_export_files(FakeRuntime& fake, const std::string& program) {
  run_before_fake(fake, program,
                  "if [ \"$1\" = volume ] && [ \"$2\" = export ] && [ \"$4\" = -o ]; then\n"
                  "  printf 'tar of %s\\n' \"$3\" > \"$5\"\n"
                  "fi\n");
}

// A fake Podman first on PATH, and a fake Docker whose engine does not answer (a Docker
// client may lie in one of the runner's fixed folders; the fake stands first). Each run
// of a command gets a TestHost of its own over a data folder.
class FakePodmanTest : public testing::Test {
 protected:
  void SetUp() override {
    fake.activate();
    fake.install("podman");
    fake.install("docker");
    fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  }

  // A new test host with these recipes; it stays in test_host for what the test checks.
  TestHost& new_host(const std::filesystem::path& data_folder, std::vector<Recipe> recipes) {
    test_host = std::make_unique<TestHost>(data_folder, std::move(recipes));
    return *test_host;
  }
  std::string output() const { return test_host->output(); }

  FakeRuntime fake;
  TempDir data;
  std::unique_ptr<TestHost> test_host;
};

// The listing call as call_lines shows it.
inline const std::string listing_call = "ps -a --format {{.Names}}\t{{.State}}\t{{.Labels}}";
// The network listing, as call_lines shows it.
inline const std::string network_listing_call = "network ls --no-trunc --format {{.ID}}\t{{.Name}}";

}  // namespace kuvo::test
