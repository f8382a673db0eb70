/*
 * Builds test recipes and a host context whose operations record into, and answer from, the public
 * fields of TestHost. The probe and browser lambdas capture this, so tests set probe_answers and
 * open_failure, call host(), run a command, then read probes, opened and output().
 */
#include "engine_host.hpp"

#include <algorithm>

namespace kuvo::test {

// Every container gets the same image, and the app listens inside on 8080 whatever port is given;
// id "notes" with helper "db" gives containers "vorlet-notes" and "vorlet-notes-db".
Recipe sample_recipe(const std::string& id, std::uint16_t port,
                     const std::vector<std::string>& helper_services, const std::string& ready_path,
                     const std::string& open_path) {
  Recipe recipe;
  recipe.id = id;
  recipe.name = id;
  recipe.category = "Test";
  recipe.summary = "A test app.";
  recipe.port = port;
  recipe.inner_port = 8080;
  recipe.ready_path = ready_path;
  recipe.open_path = open_path;
  recipe.app.service_name = id;
  recipe.app.container_name = "vorlet-" + id;
  recipe.app.image = "localhost/kuvo-test:1";
  for (const std::string& service : helper_services) {
    RecipeService helper;
    helper.service_name = service;
    helper.container_name = "vorlet-" + id + "-" + service;
    helper.image = "localhost/kuvo-test:1";
    recipe.helpers.push_back(std::move(helper));
  }
  return recipe;
}

TestHost::TestHost(std::filesystem::path data_folder, std::vector<Recipe> recipes)
    : data_folder_(std::move(data_folder)), recipes_(std::move(recipes)) {}

Host TestHost::host() {
  return Host{
      .data_folder = data_folder_,
      .recipes = recipes_,
      .runner = runner_,
      .output = output_,
      .probe =
          [this](std::uint16_t port, std::string_view path,
                 std::chrono::nanoseconds) -> std::optional<std::uint16_t> {
            // The list probes its apps side by side.
            const std::lock_guard guard(probe_lock_);
            // The probe is recorded before the lookup, so a probe that gets no answer still
            // appears in probes.
            probes.emplace_back(port, std::string(path));
            auto found = probe_answers.find(port);
            if (found == probe_answers.end()) return std::nullopt;
            return found->second;
          },
      .sleep = [](std::chrono::nanoseconds) {},
      .fill_random = [](std::span<std::uint8_t> buffer) -> std::expected<void, std::string> {
        // Every byte is the same constant, so anything made from random bytes comes out alike on
        // each run.
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0x5a});
        return {};
      },
      .open_in_browser = [this](const std::string& address) -> std::expected<void, std::string> {
        opened.push_back(address);
        // The address is recorded even when the browser is made to fail.
        if (open_failure) return std::unexpected(*open_failure);
        return {};
      },
      .os_word = os_word,
  };
}

}  // namespace kuvo::test
