#pragma once
// The recipe texts the tests write, read and serve: one builder for all, so that a test
// names only what its recipe has of its own and may compare a file against the builder.
#include <cstdint>
#include <string>

namespace kuvo::test {

// A recipe that passes every check. As it stands, the small format-1 recipe of one
// container "vorlet-<id>" (whoami on port 80 inside) with the volume "vorlet-<id>-data"
// mounted at /data; the fields change it, for example
//   RecipeText{.id = "who", .port = 34200, .name = "Old"}.text()
// Fields marked "as written" are YAML lines with their indentation, put in unchanged.
// (Every field has an initialiser, so that a test may leave out any of them.)
struct RecipeText {
  std::string id{};
  std::uint16_t port = 0;        // on this computer
  std::string name = "Whoami";
  std::string category = "Testing";
  std::string summary = "Says who it is.";  // as written, quotes and all
  std::string image = "docker.io/traefik/whoami:v1.10";
  std::uint16_t inner_port = 80;
  std::string ready = "/";
  std::string open{};            // left out when empty
  bool top_name = false;         // "name: vorlet-<id>" first
  std::string service{};         // the app's service name; the id when empty
  bool container_name = true;    // "container_name: vorlet-<id>"
  std::string environment{};     // the app's lines under "environment", as written
  bool data_volume = true;       // the volume "data" above
  std::string helpers{};         // services after the app's, as written
  std::string helper_volumes{};  // volumes after "data", as written
  int format = 1;
  std::string x_kuvo_end{};      // lines at the end of x-kuvo, as written

  std::string text() const;
};

// The text with its first `from` replaced by `to`: a recipe that differs from another in
// one place. A `from` that is not in the text fails the test, and the text stays as it is.
std::string replaced(const std::string& text, const std::string& from, const std::string& to);

}  // namespace kuvo::test
