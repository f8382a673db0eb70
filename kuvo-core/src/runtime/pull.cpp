// The run arguments of an app's containers and their fingerprint, and the readers of an
// app's settings text. Secret values never stand in the arguments and never enter the
// fingerprint: a variable whose value involves a secret is passed as "-e NAME" alone and
// its value travels in the runtime program's environment.
#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

#include "kuvo/hash.hpp"
#include "kuvo/names.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runtime.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace {

// How many words of a run stand before its networks: "run -d --name NAME --restart
// unless-stopped".
constexpr std::size_t run_words_before_networks = 6;

// Joins key and value with "=", so ("PORT", "8080") gives "PORT=8080". The reserve covers both
// parts and the sign, so the three appends allocate only once.
std::string label_pair(std::string_view key, std::string_view value) {
  std::string word;
  word.reserve(key.size() + 1 + value.size());
  word += key;
  word += '=';
  word += value;
  return word;
}

// Whether the name is one of the recipe's secrets. A reference to a secret that carries a
// default still reads the secret's value, which must not stand on the command line.
bool is_secret_name(const Recipe& recipe, std::string_view name) {
  return std::any_of(recipe.secrets.begin(), recipe.secrets.end(),
                     [&](const RecipeSecret& secret) { return secret.name == name; });
}

// The word after "-e" for one environment entry; a value that involves a secret goes to
// `secrets` and the word is the variable's name alone.
std::expected<std::string, std::string> environment_word(const Recipe& recipe, const EnvEntry& entry,
                                                         std::uint16_t port, std::string_view settings,
                                                         std::vector<EnvPair>& secrets) {
  // The port as decimal text, made once for every port reference below: port 8080 gives "8080".
  const std::string port_text = std::to_string(port);
  // Each alternative of the entry's value gets its own branch, chosen at compile time. Only a
  // secret that the settings lack can make it fail.
  return std::visit(
      [&](const auto& value) -> std::expected<std::string, std::string> {
        using Kind = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Kind, EnvLiteral>) {
          return label_pair(entry.name, value.text);
        } else if constexpr (std::is_same_v<Kind, EnvPort>) {
          return label_pair(entry.name, value.before + port_text + value.after);
        } else if constexpr (std::is_same_v<Kind, EnvSetting>) {
          // An empty or missing setting falls back to the default. If the setting is also a
          // secret, its value goes to secrets and only the name stays on the command line.
          std::string text = setting_or_default(settings, value.name, value.default_value);
          if (!is_secret_name(recipe, value.name)) return label_pair(entry.name, text);
          secrets.emplace_back(entry.name, std::move(text));
          return entry.name;
        } else if constexpr (std::is_same_v<Kind, EnvSecret>) {
          // A missing or empty secret stops the whole plan with the error that
          // require_secret_setting builds.
          auto secret = require_secret_setting(settings, recipe, value.name);
          if (!secret) return std::unexpected(std::move(secret.error()));
          secrets.emplace_back(entry.name, std::move(*secret));
          return entry.name;
        } else {
          // The remaining alternative is a list of pieces joined in order. One secret anywhere in
          // it, reached through a setting reference or a secret reference, moves the whole joined
          // value out of the arguments.
          std::string joined;
          bool involves_secret = false;
          for (const EnvPiece& piece : value.pieces) {
            if (piece.is_literal()) {
              joined += piece.text;
              continue;
            }
            switch (env_reference_kind(piece)) {
              case EnvReferenceKind::Port:
                joined += port_text;
                break;
              case EnvReferenceKind::Setting:
                // A setting piece with no default of its own falls back to empty text.
                joined += setting_or_default(settings, piece.text, piece.default_value.value_or(""));
                involves_secret = involves_secret || is_secret_name(recipe, piece.text);
                break;
              case EnvReferenceKind::Secret: {
                auto secret = require_secret_setting(settings, recipe, piece.text);
                if (!secret) return std::unexpected(std::move(secret.error()));
                joined += *secret;
                involves_secret = true;
                break;
              }
            }
          }
          if (!involves_secret) return label_pair(entry.name, joined);
          secrets.emplace_back(entry.name, std::move(joined));
          return entry.name;
        }
      },
      entry.value);
}

void add_secrets_of(const Recipe& recipe, const RecipeService& service, std::vector<RecipeSecret>& found) {
  // Walks the entries in order and appends each secret name not yet in found, with the length its
  // declaration gives. Because collect_secrets passes the same list for every service, found keeps
  // the order of first appearance with no duplicates across services.
  for (const EnvEntry& entry : service.environment) {
    for (std::string& name : env_secret_names(entry.value)) {
      bool seen = false;
      for (const RecipeSecret& item : found) seen = seen || item.name == name;
      if (seen) continue;
      // A checked recipe declares every secret it refers to; one that is not declared
      // cannot be made and is left to require_secret_setting to report.
      for (const RecipeSecret& declared : recipe.secrets) {
        if (declared.name == name) {
          found.push_back(RecipeSecret{std::move(name), declared.length});
          break;
        }
      }
    }
  }
}

}  // namespace

// Returns the trimmed rest of the first line that begins with the name directly followed by "=".
// With "PORT=8080\nPORTAL=x", the name "PORT" matches only the first line. A name present with an
// empty value yields an empty string, not nullopt.
std::optional<std::string> find_setting(std::string_view settings, std::string_view name) {
  while (!settings.empty()) {
    const std::size_t end = settings.find('\n');
    std::string_view line = settings.substr(0, end);
    settings = end == std::string_view::npos ? std::string_view() : settings.substr(end + 1);
    // Only a line followed by a line feed loses its trailing carriage return, so CRLF text reads
    // like LF text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The size test keeps the index in range and also rejects a line that is the name alone.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return std::string(ascii::trim(line.substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

// Treats an empty value like a missing one: "NAME=" with default "x" gives "x".
std::string setting_or_default(std::string_view settings, std::string_view name,
                               std::string_view default_value) {
  auto value = find_setting(settings, name);
  if (value && !value->empty()) return std::move(*value);
  return std::string(default_value);
}

// Works like setting_or_default without a default: a missing or empty secret is an error that
// names the recipe and the secret.
std::expected<std::string, std::string> require_secret_setting(std::string_view settings,
                                                               const Recipe& recipe,
                                                               std::string_view secret) {
  auto value = find_setting(settings, secret);
  if (value && !value->empty()) return std::move(*value);
  return std::unexpected("The settings of " + recipe.name + " have no " + std::string(secret) + ".");
}

// Accepts one optional "+" and then only decimal digits filling the whole value, within 1..65535.
// "+8080" gives 8080. "0", "70000" (out of range for a 16-bit from_chars), "80x" and "-1" give
// nullopt.
std::optional<std::uint16_t> read_port_setting(std::string_view settings) {
  const auto value = find_setting(settings, port_variable);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars would refuse the "+" itself; this check also rejects a second sign or an empty rest
  // after it.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

// Returns the secrets that the app and then each helper refer to, each named once.
std::vector<RecipeSecret> collect_secrets(const Recipe& recipe) {
  std::vector<RecipeSecret> found;
  add_secrets_of(recipe, recipe.app, found);
  for (const RecipeService& helper : recipe.helpers) add_secrets_of(recipe, helper, found);
  return found;
}

std::string home_network_name(const Recipe& recipe) { return recipe.app.container_name + "_home"; }

// Ids hold no "_", so no two pairs of ids give one name, nor does any pair give the name
// of a home network.
std::string pair_network_name(std::string_view user_id, std::string_view used_id) {
  // The prefix is followed by the user's id, "_to_" and the used id: ids "blog" and "db" give the
  // prefix and then "blog_to_db".
  std::string name(container_prefix);
  name.append(user_id).append("_to_").append(used_id);
  return name;
}

std::vector<std::string> app_networks(const Recipe& recipe) {
  // The home network comes first, because build_run_args gives the alias only to index 0. One pair
  // network follows for each used app, in the recipe's order.
  std::vector<std::string> networks = {home_network_name(recipe)};
  for (const std::string& used : recipe.uses) networks.push_back(pair_network_name(recipe.id, used));
  return networks;
}

// True when at least one of the recipe's networks is not external.
bool opens_network(const Recipe& recipe) {
  return std::any_of(recipe.networks.begin(), recipe.networks.end(),
                     [](const RecipeNetwork& network) { return !network.external; });
}

// Names the pair network of every recipe whose uses list used's id. Returns empty when used opens
// no network of its own, whatever its users list.
std::vector<std::string> user_networks(std::span<const Recipe> recipes, const Recipe& used) {
  std::vector<std::string> networks;
  if (!opens_network(used)) return networks;
  for (const Recipe& user : recipes) {
    if (std::find(user.uses.begin(), user.uses.end(), used.id) != user.uses.end()) {
      networks.push_back(pair_network_name(user.id, used.id));
    }
  }
  return networks;
}

std::vector<std::string> former_network_names(const Recipe& recipe) {
  // Returns two names: the prefix followed by the id, and the container name followed by
  // "_default".
  return {std::string(container_prefix) + recipe.id, recipe.app.container_name + "_default"};
}

ContainerSpec app_container_spec(const Recipe& recipe) {
  ContainerSpec spec;
  spec.networks = app_networks(recipe);
  spec.container_name = recipe.app.container_name;
  spec.mounts = recipe.app.mounts;
  spec.environment = recipe.app.environment;
  spec.image = recipe.app.image;
  spec.command = recipe.app.command;
  // Helpers reach the app under its service name, which equals the id when there are any.
  if (!recipe.helpers.empty()) spec.network_alias = recipe.id;
  spec.inner_port = recipe.inner_port;
  return spec;
}

// A helper joins only the home network, under its service name as alias. It publishes no port.
ContainerSpec helper_container_spec(const Recipe& recipe, const RecipeService& helper) {
  ContainerSpec spec;
  spec.networks.push_back(home_network_name(recipe));
  spec.container_name = helper.container_name;
  spec.mounts = helper.mounts;
  spec.environment = helper.environment;
  spec.image = helper.image;
  spec.command = helper.command;
  spec.helper_service = helper.service_name;
  spec.network_alias = helper.service_name;
  return spec;
}

// One network takes the plain form: "--network N", plus "--network-alias A" when it has an alias.
// Several networks fold each alias in, so home (alias "blog") and a pair network give "--network
// home:alias=blog --network pair". No networks give no words.
std::vector<std::string> network_words(std::span<const NetworkJoin> networks) {
  std::vector<std::string> words;
  if (networks.size() == 1) {
    words.insert(words.end(), {"--network", networks[0].name});
    if (networks[0].alias) words.insert(words.end(), {"--network-alias", *networks[0].alias});
    return words;
  }
  for (const NetworkJoin& network : networks) {
    words.emplace_back("--network");
    words.push_back(network.alias ? network.name + ":alias=" + *network.alias : network.name);
  }
  return words;
}

std::vector<std::string> run_words(const RunPlan& plan, std::span<const NetworkJoin> networks) {
  // Swaps the plan's own network words for those of networks. The first six words stay, the plan's
  // network words are skipped by counting what network_words gives for plan.networks, and the rest
  // follows. A single aliased home network skips four words; three networks skip six.
  const auto at = plan.arguments.begin() + static_cast<std::ptrdiff_t>(run_words_before_networks);
  const auto own = static_cast<std::ptrdiff_t>(network_words(plan.networks).size());
  std::vector<std::string> words(plan.arguments.begin(), at);
  for (std::string& word : network_words(networks)) words.push_back(std::move(word));
  words.insert(words.end(), at + own, plan.arguments.end());
  return words;
}

DockerSteps docker_steps(const RunPlan& plan, std::span<const NetworkJoin> networks) {
  DockerSteps steps;
  // Only the first network, if there is one, goes into the create.
  std::vector<std::string> words = run_words(plan, networks.first(std::min<std::size_t>(1, networks.size())));
  // "run -d" becomes "create": a created container does not run until it is started.
  steps.create = {"create"};
  // Drops "run" and "-d" and keeps the rest after "create".
  steps.create.insert(steps.create.end(), words.begin() + 2, words.end());
  // Each network past the first is joined by its own connect on the created container: three
  // networks give one create and two connects.
  for (const NetworkJoin& network : networks.subspan(std::min<std::size_t>(1, networks.size()))) {
    steps.connects.push_back(runtime_args::network_connect(network.name, plan.container_name, network.alias));
  }
  return steps;
}

std::expected<RunPlan, std::string> build_run_args(const Recipe& recipe, const ContainerSpec& spec,
                                                   std::uint16_t port, std::string_view settings) {
  RunPlan plan;
  plan.container_name = spec.container_name;
  plan.helper_service = spec.helper_service;
  std::vector<std::string>& args = plan.arguments;
  // Room for the six leading words, the port pair, the two label pairs and the command. Each
  // network, mount and variable takes two words.
  args.reserve(10 + 2 * (spec.networks.size() + spec.mounts.size() + spec.environment.size()) +
               spec.command.size());
  args.insert(args.end(), {"run", "-d", "--name", spec.container_name, "--restart", "unless-stopped"});
  static_assert(run_words_before_networks == 6, "the words of every run before its networks, as inserted here");
  // The alias belongs to the first network, the home network, where the helpers are: on
  // any other network only the container's own name answers.
  for (std::size_t i = 0; i < spec.networks.size(); ++i) {
    plan.networks.push_back(NetworkJoin{spec.networks[i], i == 0 ? spec.network_alias : std::nullopt});
  }
  for (std::string& word : network_words(plan.networks)) args.push_back(std::move(word));
  if (spec.inner_port) {
    args.emplace_back("-p");
    args.push_back("127.0.0.1:" + std::to_string(port) + ":" + std::to_string(*spec.inner_port));
  }
  for (const VolumeMount& mount : spec.mounts) {
    args.emplace_back("-v");
    args.push_back(mount.volume + ":" + mount.path);
  }
  for (const EnvEntry& entry : spec.environment) {
    auto word = environment_word(recipe, entry, port, settings, plan.secret_environment);
    // The first entry whose secret is missing ends the build without a plan.
    if (!word) return std::unexpected(std::move(word.error()));
    args.emplace_back("-e");
    args.push_back(std::move(*word));
  }

  // Everything that configures the container, labels aside: the arguments up to the
  // image, then the command words.
  std::string fingerprint_text;
  // A line feed ends each argument, so "a","bc" and "ab","c" hash differently. Secrets stand here
  // only as names, so their values never change the fingerprint.
  for (const std::string& arg : args) {
    fingerprint_text += arg;
    fingerprint_text += '\n';
  }
  fingerprint_text += spec.image;
  for (const std::string& word : spec.command) {
    fingerprint_text += '\n';
    fingerprint_text += word;
  }
  // FNV-1a over the text, written as digits; the recipe label below carries it.
  plan.fingerprint = hash_digits(fnv1a_64(fingerprint_text));

  // The labels come after the fingerprint is taken, since one of them holds it.
  args.emplace_back("--label");
  args.push_back(label_pair(app_label, recipe.id));
  args.emplace_back("--label");
  args.push_back(label_pair(recipe_label, plan.fingerprint));
  args.push_back(spec.image);
  args.insert(args.end(), spec.command.begin(), spec.command.end());
  return plan;
}

std::expected<RunPlan, std::string> build_service_run_args(const Recipe& recipe,
                                                           std::uint16_t port,
                                                           std::string_view settings,
                                                           const RecipeService& helper) {
  return build_run_args(recipe, helper_container_spec(recipe, helper), port, settings);
}

std::expected<RunPlan, std::string> build_app_run_args(const Recipe& recipe, std::uint16_t port,
                                                       std::string_view settings) {
  return build_run_args(recipe, app_container_spec(recipe), port, settings);
}

}  // namespace kuvo
