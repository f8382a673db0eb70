#pragma once
// From a checked recipe to the runtime's "run" command: the exact argument list of each
// container, the secret values that reach the runtime program through its environment
// (never its command line), and the fingerprint that tells whether a container still
// matches its recipe and settings. Also the readers of an app's settings text.
// Pure computation over texts: nothing here runs a program or touches a file.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/hash.hpp"  // fnv1a_64 and hash_digits, which make the fingerprint
#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

// The fingerprint of a container's configuration: `hash_digits` of `fnv1a_64` over its
// run arguments (without labels and command words after a line feed each; see
// build_run_args). The runtime keeps it in the container's label "vorlet.recipe".
using RunFingerprint = std::string;

// One network a container joins, and the name it also answers to there.
struct NetworkJoin {
  std::string name;
  std::optional<std::string> alias;
  bool operator==(const NetworkJoin&) const = default;
};

// What build_run_args needs of one container.
struct ContainerSpec {
  std::vector<std::string> networks;
  std::string container_name;
  std::vector<VolumeMount> mounts;  // volume name and path inside, in order
  std::vector<EnvEntry> environment;
  std::string image;  // the service's own image; the fallback image is not used here
  std::vector<std::string> command;
  std::optional<std::string> helper_service;  // present for a helper container only
  // The name the container also answers to, on its first network only.
  std::optional<std::string> network_alias;
  std::optional<std::uint16_t> inner_port;  // present for the app container only
};

// The run command of one container.
struct RunPlan {
  std::string container_name;
  // The words after the runtime program; the first is "run".
  std::vector<std::string> arguments;
  // Variables whose value involves a secret: they stand in `arguments` as "-e NAME"
  // alone, and the runtime program must get these pairs in its own environment.
  std::vector<EnvPair> secret_environment;
  RunFingerprint fingerprint;
  std::optional<std::string> helper_service;  // absent for the app container
  // The networks of the spec with the alias on the first, whose words follow the run's
  // first words ("run -d --name NAME --restart unless-stopped") in `arguments`, so that a
  // start can give the run more networks, or Docker the same ones in the steps it takes
  // (see run_words and docker_steps).
  std::vector<NetworkJoin> networks;
};

// The value of the first line "NAME=value" of the settings text (lines end at LF, a CR
// before it is dropped), trimmed of blanks at both ends. Only a line that starts with
// exactly the name followed by "=" counts.
std::optional<std::string> find_setting(std::string_view settings, std::string_view name);
// find_setting when present and not empty, else the default.
std::string setting_or_default(std::string_view settings, std::string_view name,
                               std::string_view default_value);
// find_setting when present and not empty, else "The settings of {app} have no {secret}."
std::expected<std::string, std::string> require_secret_setting(std::string_view settings,
                                                               const Recipe& recipe,
                                                               std::string_view secret);
// VORLET_PORT as a port from 1 to 65535; none when absent, not a number or out of range.
std::optional<std::uint16_t> read_port_setting(std::string_view settings);

// The secrets the environment values of the app and then its helpers refer to, each name
// once, in first-seen order, with the length the recipe gives it.
std::vector<RecipeSecret> collect_secrets(const Recipe& recipe);

// Every app has a network of its own, "<app container name>_home", shared with its
// helpers alone (the app answers there to its id, each helper to its service name), so
// that no app sits on the runtime's default network beside whatever else runs there.
std::string home_network_name(const Recipe& recipe);
// The network of an app that uses another and of that other app, and of nobody else:
// "vorlet-<user's id>_to_<used app's id>". Two apps that use one app share no network, so
// that neither reaches the other through it.
std::string pair_network_name(std::string_view user_id, std::string_view used_id);
// The networks of the app container, in order: its home network, then the pair network
// with each app it uses. The networks on which other apps reach this one (see
// user_networks) are not among them: they come and go with those apps.
std::vector<std::string> app_networks(const Recipe& recipe);
// Whether the recipe opens a network of its own ("vorlet-<id>", not external): only such
// an app is joined to the networks of the apps that use it.
bool opens_network(const Recipe& recipe);
// The pair networks of the apps in `recipes` that use `used`, when it opens a network.
std::vector<std::string> user_networks(std::span<const Recipe> recipes, const Recipe& used);
// The networks that earlier versions made for the app: "vorlet-<id>" (its own network,
// which every app that used it joined) and "vorlet-<id>_default" (its helpers'). Neither
// is isolated from other networks, so they are taken away.
std::vector<std::string> former_network_names(const Recipe& recipe);

// The app container's spec: app_networks, its name, mounts, environment, image and
// command words, its inner port, and the app's id as network alias when it has helpers.
ContainerSpec app_container_spec(const Recipe& recipe);
// A helper's spec: the home network only, the service name as network alias and helper
// service name, no port mapping.
ContainerSpec helper_container_spec(const Recipe& recipe, const RecipeService& helper);

// The run command of one container of `recipe`, with the app's port on this computer and
// the app's settings text. The only failure is a missing or empty secret in the settings.
std::expected<RunPlan, std::string> build_run_args(const Recipe& recipe, const ContainerSpec& spec,
                                                   std::uint16_t port, std::string_view settings);
// build_run_args with helper_container_spec; the port is the app's (for environment values).
std::expected<RunPlan, std::string> build_service_run_args(const Recipe& recipe,
                                                           std::uint16_t port,
                                                           std::string_view settings,
                                                           const RecipeService& helper);
// build_run_args with app_container_spec.
std::expected<RunPlan, std::string> build_app_run_args(const Recipe& recipe, std::uint16_t port,
                                                       std::string_view settings);

// The words that put a container on these networks, as Podman takes them: one network
// as "--network N" and "--network-alias A" (which Docker takes too); several as
// "--network N:alias=A" each, since Podman gives a "--network-alias" on every network.
std::vector<std::string> network_words(std::span<const NetworkJoin> networks);
// The plan's run arguments with these networks in place of its own.
std::vector<std::string> run_words(const RunPlan& plan, std::span<const NetworkJoin> networks);

// How Docker makes a container that joins more than one network: its "run" takes one
// network and no per-network alias, so the container is created on the first, joined to
// the others, and then started.
struct DockerSteps {
  std::vector<std::string> create;  // "create" and the run's words, on the first network
  std::vector<std::vector<std::string>> connects;  // "network connect [--alias A] N <container>"
};
DockerSteps docker_steps(const RunPlan& plan, std::span<const NetworkJoin> networks);

}  // namespace kuvo
