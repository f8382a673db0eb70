#pragma once
// A host context for tests of the commands: recipes of the test's choosing, output kept in
// a string, and the probe, sleep, random and browser operations recorded and answered as
// the test says.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kuvo/host.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"

namespace kuvo::test {

// A recipe with what the app commands look at: id, name (the id), port, ready and open
// paths, the app container "vorlet-<id>" and one helper container "vorlet-<id>-<service>"
// per helper service.
Recipe sample_recipe(const std::string& id, std::uint16_t port,
                     const std::vector<std::string>& helper_services = {},
                     const std::string& ready_path = "/", const std::string& open_path = "/");

class TestHost {
 public:
  TestHost(std::filesystem::path data_folder, std::vector<Recipe> recipes);
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // A host context over this object's members; valid while the object lives.
  Host host();

  std::string output() const { return output_.str(); }
  std::vector<Recipe>& recipes() { return recipes_; }

  // The probe's answer per port; a port not named gets no answer.
  std::map<std::uint16_t, std::uint16_t> probe_answers;
  // Every probe made: port and path, in the order the probes began.
  std::vector<std::pair<std::uint16_t, std::string>> probes;
  // Every address given to the browser; the browser fails with this text when it is set.
  std::vector<std::string> opened;
  std::optional<std::string> open_failure;
  std::string os_word = "linux";

 private:
  std::filesystem::path data_folder_;
  std::vector<Recipe> recipes_;
  ProgramRunner runner_{true};
  std::ostringstream output_;
  std::mutex probe_lock_;
};

}  // namespace kuvo::test
