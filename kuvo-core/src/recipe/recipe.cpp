// The recipe reader: one recipe text into a checked Recipe, or the first problem as one
// sentence that tells the author what to write instead.
#include "kuvo/recipe.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kuvo/names.hpp"
#include "recipe/recipe_checks.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

using recipe_text::cat;

namespace {

using Entries = std::vector<YamlEntry>;

std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

bool is_helper_name(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The part of a volume name after the app's prefix: letters, digits, "_", "." and "-",
// so that the name stands as one word before the ":" of a mount.
bool is_volume_suffix(std::string_view suffix) {
  if (suffix.empty()) return false;
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

// A path inside a container as the runtime sees it: "/a//b/./" and "/a/b" are one place.
std::string normal_path(std::string_view path) {
  std::string result;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      result += '/';
      result += part;
    }
    start = end + 1;
  }
  return result.empty() ? std::string("/") : result;
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

const std::vector<std::string_view> top_keys = {"name",     "services", "volumes",
                                                "networks", "x-kuvo",   "x-podman"};
const std::vector<std::string_view> xkuvo_keys = {
    "format", "id",             "name",    "category", "summary", "port",       "ready",
    "open",   "fallback-image", "secrets", "lesson",   "disk-mb", "starts-used"};
const std::vector<std::string_view> service_keys_1 = {
    "image", "container_name", "restart", "environment", "ports", "volumes", "networks"};
const std::vector<std::string_view> service_keys_2 = {
    "image",       "container_name", "restart", "command", "depends_on",
    "environment", "ports",          "volumes", "networks"};
const std::vector<std::string_view> volume_keys = {"name"};
const std::vector<std::string_view> network_keys = {"name", "external"};

// One service while the recipe is read.
struct ServiceWork {
  std::string what;
  const Entries* entries = nullptr;
  bool is_app = false;
  RecipeService service;
};

std::expected<EnvValue, std::string> read_env_value(
    std::string_view setting, std::string_view value, bool format_2,
    const std::unordered_set<std::string_view>& secrets) {
  auto parsed = parse_env_value(value, setting);
  if (!parsed) return fail(parsed.error());
  std::vector<EnvPiece>& pieces = *parsed;

  std::size_t references = 0;
  std::size_t port_references = 0;
  for (const auto& piece : pieces) {
    if (!piece.is_reference()) continue;
    ++references;
    const bool is_port = piece.text == port_variable;
    if (is_port) ++port_references;
    const bool is_secret = secrets.contains(piece.text);
    if (!is_port && !is_secret && !piece.default_value) {
      return fail(missing_value_message(setting, piece.text));
    }
    // A default becomes one line of the settings file; a line break would cut it there.
    if (!is_port && piece.default_value &&
        piece.default_value->find_first_of("\r\n") != std::string::npos) {
      return fail(cat({"\"", setting, "\": the default of ", piece.text,
                       " is one line of text."}));
    }
  }

  if (references == 0) {
    return EnvLiteral{pieces.empty() ? std::string() : pieces.front().text};
  }
  if (pieces.size() == 1) {
    const EnvPiece& only = pieces.front();
    switch (env_reference_kind(only)) {
      case EnvReferenceKind::Port: return EnvPort{};
      case EnvReferenceKind::Setting: return EnvSetting{only.text, *only.default_value};
      case EnvReferenceKind::Secret: return EnvSecret{only.text};
    }
  }
  if (references == 1 && port_references == 1 && pieces.size() <= 3) {
    // Literal text around the port: at most one literal on each side.
    EnvPort port;
    bool seen_port = false;
    for (const auto& piece : pieces) {
      if (piece.is_reference()) {
        seen_port = true;
      } else {
        (seen_port ? port.after : port.before) = piece.text;
      }
    }
    return port;
  }
  if (!format_2) {
    return fail(cat({setting,
                     ": a value is a fixed text, a text around ${VORLET_PORT}, or one ${NAME} "
                     "alone. A text with other names in it needs format 2."}));
  }
  return EnvPieces{std::move(pieces)};
}

// The first text of the app's settings file: the port, an empty line for each secret,
// and each setting's first default.
std::string compose_settings_text(const Recipe& recipe) {
  std::string text = cat({"# Settings of ", recipe.name,
                          ". The Kuvo reads this file when it starts the app.\n", "VORLET_PORT=",
                          std::to_string(recipe.port), "\n"});
  std::unordered_set<std::string> named = {std::string(port_variable)};
  for (const auto& secret : recipe.secrets) {
    if (named.insert(secret.name).second) text += cat({secret.name, "=\n"});
  }
  const auto add_defaults = [&](const RecipeService& service) {
    for (const auto& entry : service.environment) {
      std::vector<EnvPiece> references;
      if (const auto* setting = std::get_if<EnvSetting>(&entry.value)) {
        references.push_back(EnvPiece::reference(setting->name, setting->default_value));
      } else if (const auto* list = std::get_if<EnvPieces>(&entry.value)) {
        references = list->pieces;
      }
      for (const auto& piece : references) {
        if (!piece.is_reference() || !piece.default_value) continue;
        if (named.insert(piece.text).second) {
          text += cat({piece.text, "=", *piece.default_value, "\n"});
        }
      }
    }
  };
  add_defaults(recipe.app);
  for (const auto& helper : recipe.helpers) add_defaults(helper);
  return text;
}

std::string volume_name_sentence(std::string_view key, std::string_view prefix) {
  return cat({"The volume \"", key, "\" needs a fixed name that starts with \"", prefix,
              "\", for example:\n  ", key, ":\n    name: ", prefix, "data"});
}

}  // namespace


std::expected<Recipe, std::string> parse_recipe(std::string_view text) {
  auto tree = parse_yaml(text);
  if (!tree) return fail(tree.error());

  // 2. The root and its keys.
  auto root_entries = require_mapping(*tree, "The file");
  if (!root_entries) return fail(root_entries.error());
  const Entries& root = **root_entries;
  if (auto known = check_known_keys(root, top_keys, "The file"); !known) return fail(known.error());

  // 3. x-kuvo.
  const YamlValue* xkuvo_value = yaml_get(root, "x-kuvo");
  if (xkuvo_value == nullptr) {
    return fail(
        "The file has no \"x-kuvo\" block. It tells the Kuvo the app's name, its port and how to "
        "see that it is ready.");
  }
  auto xkuvo_entries = require_mapping(*xkuvo_value, "x-kuvo");
  if (!xkuvo_entries) return fail(xkuvo_entries.error());
  const Entries& xkuvo = **xkuvo_entries;
  if (auto known = check_known_keys(xkuvo, xkuvo_keys, "x-kuvo"); !known) {
    return fail(known.error());
  }

  Recipe recipe;

  // 4. format.
  auto format = required_text(xkuvo, "format", "x-kuvo");
  if (!format) return fail(format.error());
  if (*format != "1" && *format != "2") {
    return fail(cat({"x-kuvo: this Kuvo reads formats 1 and 2; the file says format ", *format,
                     "."}));
  }
  const bool format_2 = *format == "2";
  recipe.format = format_2 ? 2 : 1;

  // 5. id.
  auto id = required_text(xkuvo, "id", "x-kuvo");
  if (!id) return fail(id.error());
  if (!check_recipe_id(*id)) {
    return fail(
        "x-kuvo: \"id\" is 2 to 32 small letters, digits and \"-\", starting with a letter.");
  }
  recipe.id = *id;
  const std::string app_container = std::string(container_prefix) + recipe.id;

  // 6. port.
  auto port_text = required_text(xkuvo, "port", "x-kuvo");
  if (!port_text) return fail(port_text.error());
  const auto port = parse_decimal(*port_text, true, 65535);
  if (!port || *port < 1024) {
    return fail("x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535.");
  }
  recipe.port = static_cast<std::uint16_t>(*port);

  // 7. secrets.
  if (const YamlValue* secrets_value = yaml_get(xkuvo, "secrets")) {
    auto secrets = require_mapping(*secrets_value, "x-kuvo: \"secrets\"");
    if (!secrets) return fail(secrets.error());
    for (const auto& entry : **secrets) {
      const auto length = entry.value.is_text() ? parse_decimal(entry.value.text, false, 64)
                                                : std::nullopt;
      if (!length || *length < 16) {
        return fail(cat({"x-kuvo: the secret ", entry.key,
                         " needs its length in bytes, 16 to 64."}));
      }
      if (!check_env_name(entry.key) || entry.key == port_variable) {
        return fail(cat({"x-kuvo: \"", entry.key, "\" cannot be the name of a secret."}));
      }
      recipe.secrets.push_back(RecipeSecret{entry.key, static_cast<std::uint32_t>(*length)});
    }
  }

  std::unordered_set<std::string_view> secret_names;
  for (const auto& secret : recipe.secrets) secret_names.insert(secret.name);

  // 8. The top-level name.
  auto top_name = optional_text(root, "name", "The file");
  if (!top_name) return fail(top_name.error());
  if (*top_name && **top_name != app_container) {
    return fail(cat({"\"name\" is \"", app_container, "\" for the app \"", recipe.id,
                     "\", or left out."}));
  }

  // 9. services.
  const YamlValue* services_value = yaml_get(root, "services");
  if (services_value == nullptr) return fail("The file has no \"services\".");
  auto services_entries = require_mapping(*services_value, "\"services\"");
  if (!services_entries) return fail(services_entries.error());
  const Entries& services = **services_entries;
  const std::string service_count = std::to_string(services.size());
  if (!format_2 && services.size() != 1) {
    return fail(cat({"An app of format 1 is one container: \"services\" has ", service_count,
                     " entries. An app with helpers is format 2: write \"format: 2\" in x-kuvo."}));
  }
  if (services.size() > 8) {
    return fail(cat({"\"services\" has ", service_count,
                     " entries. An app is at most 8 containers."}));
  }

  // 10. Which service is the app.
  std::size_t app_index = 0;
  if (services.size() > 1) {
    std::size_t position = 0;
    std::size_t with_ports = 0;
    for (; find_app_service(services, position) != nullptr; ++position) {
      if (with_ports == 0) app_index = position;
      ++with_ports;
    }
    if (with_ports == 0) {
      return fail(
          "One service is the app itself: the one with the entry under \"ports\". No service has "
          "one.");
    }
    if (with_ports > 1) {
      return fail(cat({"Only the app itself has \"ports\"; here ", std::to_string(with_ports),
                       " services have. A helper is reached by the app, not from this computer."}));
    }
    if (services[app_index].key != recipe.id) {
      return fail(cat({"The service with the port is the app itself: name it \"", recipe.id,
                       "\" (it is named \"", services[app_index].key,
                       "\"). Its helpers find it under that name."}));
    }
  }

  // 11. The declared volumes.
  const Entries* volumes = nullptr;
  std::unordered_map<std::string_view, const YamlValue*> declared_volumes;
  if (const YamlValue* volumes_value = yaml_get(root, "volumes")) {
    auto entries = require_mapping(*volumes_value, "\"volumes\"");
    if (!entries) return fail(entries.error());
    volumes = *entries;
    for (const auto& entry : *volumes) declared_volumes.emplace(entry.key, &entry.value);
  }
  const std::string volume_prefix = app_container + "-";
  std::unordered_set<std::string> used_volumes;

  // 12. Each service.
  std::vector<ServiceWork> work;
  work.reserve(services.size());
  for (std::size_t index = 0; index < services.size(); ++index) {
    const YamlEntry& service_entry = services[index];
    ServiceWork current;
    current.is_app = index == app_index;
    current.what = cat({"The service \"", service_entry.key, "\""});
    const std::string& what = current.what;
    RecipeService& service = current.service;
    service.service_name = service_entry.key;

    // 12.1 and 12.2: name, shape and keys.
    if (!current.is_app && !is_helper_name(service_entry.key)) {
      return fail(cat({"The helper \"", service_entry.key,
                       "\" needs a name of 1 to 20 small letters, digits and \"-\", starting with "
                       "a letter."}));
    }
    auto mapping = require_mapping(service_entry.value, what);
    if (!mapping) return fail(mapping.error());
    const Entries& entries = **mapping;
    current.entries = &entries;
    if (!format_2) {
      for (const auto& entry : entries) {
        if (entry.key == "command" || entry.key == "depends_on") {
          return fail(cat({what, " has \"", entry.key,
                           "\", which belongs to format 2. Write \"format: 2\" in x-kuvo."}));
        }
      }
    }
    if (auto known = check_known_keys(entries, format_2 ? service_keys_2 : service_keys_1, what);
        !known) {
      return fail(known.error());
    }

    // 12.3 image.
    auto image = required_text(entries, "image", what);
    if (!image) return fail(image.error());
    auto checked_image = check_image_ref(*image, "image");
    if (!checked_image) return fail(checked_image.error());
    service.image = std::move(*checked_image);

    // 12.4 container_name.
    service.container_name =
        current.is_app ? app_container : cat({app_container, "-", service_entry.key});
    auto container_name = optional_text(entries, "container_name", what);
    if (!container_name) return fail(container_name.error());
    if (*container_name && **container_name != service.container_name) {
      if (current.is_app) {
        return fail(cat({"\"container_name\" is \"", service.container_name, "\" for the app \"",
                         recipe.id, "\", or left out."}));
      }
      return fail(cat({what, ": \"container_name\" is \"", service.container_name,
                       "\" for this helper of the app \"", recipe.id, "\", or left out."}));
    }

    // 12.5 restart.
    auto restart = optional_text(entries, "restart", what);
    if (!restart) return fail(restart.error());
    if (*restart && **restart != "unless-stopped") {
      return fail(
          "\"restart\" is \"unless-stopped\" or left out: the Kuvo brings apps back itself.");
    }

    // 12.6 volume mounts.
    auto mounts = required_list(entries, "volumes", what);
    if (!mounts) return fail(mounts.error());
    std::unordered_set<std::string> mounted_paths;
    for (const auto& mount : *mounts) {
      const std::size_t colon = mount.find(':');
      const std::string_view key =
          colon == std::string::npos ? std::string_view(mount) : std::string_view(mount).substr(0, colon);
      const std::string_view path =
          colon == std::string::npos ? std::string_view() : std::string_view(mount).substr(colon + 1);
      const auto found = declared_volumes.find(key);
      const YamlValue* declaration = found != declared_volumes.end() ? found->second : nullptr;
      if (declaration == nullptr || path.empty() || !path.starts_with('/') ||
          path.find(':') != std::string_view::npos || has_parent_component(path)) {
        return fail(cat({"\"", mount,
                         "\": an app keeps its data in a named volume, written "
                         "\"<name>:/path/inside\" with the name declared under \"volumes\" at the "
                         "end of the file. Folders of this computer are not handed to an app."}));
      }
      const std::optional<std::string_view> declared_name =
          declaration->is_mapping() && check_known_keys(declaration->entries, volume_keys, "")
              ? [&]() -> std::optional<std::string_view> {
                  const YamlValue* name = yaml_get(declaration->entries, "name");
                  return name != nullptr ? yaml_as_text(*name) : std::nullopt;
                }()
              : std::nullopt;
      if (!declared_name || !declared_name->starts_with(volume_prefix) ||
          !is_volume_suffix(declared_name->substr(volume_prefix.size()))) {
        return fail(volume_name_sentence(key, volume_prefix));
      }
      if (!mounted_paths.insert(normal_path(path)).second) {
        return fail(cat({"Two volumes are mounted at ", path, "."}));
      }
      used_volumes.insert(std::string(key));
      service.mounts.push_back(
          VolumeMount{std::string(*declared_name), std::string(path), std::string(key)});
    }

    // 12.7 command.
    auto command = required_list(entries, "command", what);
    if (!command) return fail(command.error());
    for (const auto& word : *command) {
      if (word.find('$') != std::string::npos || has_control(word)) {
        return fail(cat({what,
                         ": \"command\" is fixed text, one word per line. A value the user may "
                         "change reaches the program under \"environment\"."}));
      }
    }
    service.command = std::move(*command);

    // 12.8 environment.
    if (const YamlValue* environment_value = yaml_get(entries, "environment")) {
      auto environment = require_mapping(*environment_value, "\"environment\"");
      if (!environment) return fail(environment.error());
      for (const auto& entry : **environment) {
        if (!check_env_name(entry.key)) {
          return fail(cat({"\"", entry.key, "\" cannot be the name of an environment setting."}));
        }
        if (!entry.value.is_text()) return fail(cat({entry.key, " needs its value on its line."}));
        auto value = read_env_value(entry.key, entry.value.text, format_2, secret_names);
        if (!value) return fail(value.error());
        service.environment.push_back(EnvEntry{entry.key, std::move(*value)});
      }
    }

    // 12.9 depends_on.
    auto depends_on = required_list(entries, "depends_on", what);
    if (!depends_on) return fail(depends_on.error());
    service.depends_on = std::move(*depends_on);

    if (current.is_app) {
      // 12.10 fallback-image.
      auto fallback = optional_text(xkuvo, "fallback-image", "x-kuvo");
      if (!fallback) return fail(fallback.error());
      if (*fallback) {
        auto checked = check_image_ref(**fallback, "fallback-image");
        if (!checked) return fail(checked.error());
        recipe.fallback_image = std::move(*checked);
      }

      // 12.11 ports.
      const std::string ports_sentence =
          "An app is reachable from this computer only. Write exactly one entry under \"ports\": "
          "\"127.0.0.1:${VORLET_PORT}:<the port inside the container>\".";
      // Any other shape (no list, several entries, an entry that is no text) gets the one
      // sentence that shows the entry to write.
      const YamlValue* ports = yaml_get(entries, "ports");
      const std::string_view only_entry =
          ports != nullptr && ports->is_list() && ports->items.size() == 1 &&
                  ports->items.front().is_text()
              ? std::string_view(ports->items.front().text)
              : std::string_view();
      constexpr std::string_view port_prefix = "127.0.0.1:${VORLET_PORT}:";
      if (!only_entry.starts_with(port_prefix)) return fail(ports_sentence);
      const auto inner = parse_decimal(only_entry.substr(port_prefix.size()), false, 65535);
      if (!inner || *inner == 0) return fail(ports_sentence);
      recipe.inner_port = static_cast<std::uint16_t>(*inner);
    }
    work.push_back(std::move(current));
  }

  // 13. Volumes that nothing mounts.
  if (volumes != nullptr) {
    for (const auto& entry : *volumes) {
      if (used_volumes.contains(entry.key)) continue;
      return fail(cat({"The volume \"", entry.key, "\" is declared but ",
                       services.size() == 1 ? "the service does not use it."
                                            : "no service uses it."}));
    }
    for (const auto& entry : *volumes) {
      const YamlValue* name = yaml_get(entry.value.entries, "name");
      recipe.volumes.push_back(RecipeVolume{entry.key, name != nullptr ? name->text : ""});
    }
  }

  // 14. Networks.
  for (const auto& current : work) {
    if (!current.is_app && yaml_get(*current.entries, "networks") != nullptr) {
      return fail(cat({current.what,
                       " lists \"networks\". Only the app itself joins networks; an app and its "
                       "helpers find each other under their service names without one."}));
    }
  }
  const Entries* networks = nullptr;
  if (const YamlValue* networks_value = yaml_get(root, "networks")) {
    auto entries = require_mapping(*networks_value, "\"networks\"");
    if (!entries) return fail(entries.error());
    networks = *entries;
  }
  ServiceWork& app = work[app_index];
  auto listed = required_list(*app.entries, "networks", app.what);
  if (!listed) return fail(listed.error());
  std::unordered_set<std::string_view> declared_networks;
  if (networks != nullptr) {
    for (const auto& entry : *networks) declared_networks.insert(entry.key);
  }
  for (const auto& key : *listed) {
    if (!declared_networks.contains(key)) {
      return fail(cat({"The service lists the network \"", key,
                       "\", which is not declared. Declare it under \"networks\" at the end of the "
                       "file: with \"name: ",
                       app_container,
                       "\" for this app's own network, or with \"name: vorlet-<id>\" and "
                       "\"external: true\" for the network of another app."}));
    }
  }
  app.service.networks = *listed;
  std::unordered_map<std::string_view, std::size_t> times_listed;
  for (const auto& key : *listed) ++times_listed[key];
  std::unordered_set<std::string> network_names;
  if (networks != nullptr) {
    for (const auto& entry : *networks) {
      const std::string what = cat({"The network \"", entry.key, "\""});
      auto mapping = require_mapping(entry.value, what);
      if (!mapping) return fail(mapping.error());
      if (auto known = check_known_keys(**mapping, network_keys, what); !known) {
        return fail(known.error());
      }
      const YamlValue* external_value = yaml_get(**mapping, "external");
      if (external_value != nullptr && yaml_as_text(*external_value) != "true") {
        return fail(cat({what, ": \"external\" is \"true\" or left out."}));
      }
      const bool external = external_value != nullptr;
      const YamlValue* name_value = yaml_get(**mapping, "name");
      const std::string name =
          name_value != nullptr && name_value->is_text() ? name_value->text : std::string();
      std::string used_id;
      if (external) {
        // Another app's network is "vorlet-<its id>": the id is what start-up looks up.
        used_id = name.starts_with(container_prefix) ? name.substr(container_prefix.size()) : std::string();
        if (!check_recipe_id(used_id) || used_id == recipe.id) {
          return fail(cat({what,
                           " is marked \"external\", so it is the network of another app: its "
                           "name is \"vorlet-<that app's id>\"."}));
        }
      } else if (name != app_container) {
        return fail(cat({what, " is this app's own network, so its name is \"", app_container,
                         "\". The network of another app is marked \"external: true\"."}));
      }
      if (times_listed[entry.key] != 1) {
        return fail(cat({what,
                         " is declared; the service lists it once under its own \"networks\", or "
                         "it goes."}));
      }
      if (!network_names.insert(name).second) {
        return fail(cat({"Two networks are named \"", name, "\"."}));
      }
      recipe.networks.push_back(RecipeNetwork{entry.key, name, external});
      if (external) recipe.uses.push_back(std::move(used_id));
    }
  }

  // 15. starts-used.
  if (const YamlValue* starts_used = yaml_get(xkuvo, "starts-used")) {
    if (recipe.uses.empty()) {
      return fail("x-kuvo: \"starts-used\" is for an app that joins the network of another app.");
    }
    const auto value = yaml_as_text(*starts_used);
    if (value != "true" && value != "false") {
      return fail("x-kuvo: \"starts-used\" is \"true\" or \"false\".");
    }
    recipe.starts_used = value == "true";
  }

  // 16. Every secret is used.
  std::unordered_set<std::string> used_secrets;
  for (const auto& current : work) {
    for (const auto& entry : current.service.environment) {
      for (auto& name : env_secret_names(entry.value)) used_secrets.insert(std::move(name));
    }
  }
  for (const auto& secret : recipe.secrets) {
    if (!used_secrets.contains(secret.name)) {
      return fail(cat({"x-kuvo lists the secret ", secret.name,
                       ", but no line under \"environment\" uses it as ${", secret.name, "}."}));
    }
  }

  // 17. depends_on, and the start order.
  for (const auto& current : work) {
    for (const auto& name : current.service.depends_on) {
      const bool other = name != current.service.service_name &&
                         yaml_get(services, name) != nullptr;
      if (!other) {
        return fail(cat({current.what, ": \"depends_on\" lists \"", name,
                         "\", which is not another service of this file."}));
      }
    }
  }
  std::vector<std::size_t> order;
  std::vector<bool> placed(work.size(), false);
  const auto is_placed = [&](const std::string& name) {
    for (std::size_t i = 0; i < work.size(); ++i) {
      if (work[i].service.service_name == name) return static_cast<bool>(placed[i]);
    }
    return false;
  };
  while (order.size() < work.size()) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < work.size() && !next; ++i) {
      if (placed[i]) continue;
      const auto& depends = work[i].service.depends_on;
      if (std::all_of(depends.begin(), depends.end(), is_placed)) next = i;
    }
    if (!next) return fail("The services depend on each other in a circle under \"depends_on\".");
    placed[*next] = true;
    order.push_back(*next);
  }

  // 18. The helpers in start order, and which of them start after the app.
  std::unordered_set<std::string> after_app;
  for (std::size_t index : order) {
    if (index == app_index) continue;
    RecipeService helper = std::move(work[index].service);
    helper.after_app = std::any_of(
        helper.depends_on.begin(), helper.depends_on.end(), [&](const std::string& name) {
          return name == app.service.service_name || after_app.contains(name);
        });
    if (helper.after_app) after_app.insert(helper.service_name);
    recipe.helpers.push_back(std::move(helper));
  }
  recipe.app = std::move(app.service);

  // 19. The app's name, and the settings text.
  auto name = required_text(xkuvo, "name", "x-kuvo");
  if (!name) return fail(name.error());
  auto checked_name = check_one_line_text(*name, "name", 40);
  if (!checked_name) return fail(checked_name.error());
  recipe.name = std::move(*checked_name);
  recipe.settings_text = compose_settings_text(recipe);

  // 20. category, summary, ready, open.
  auto category = required_text(xkuvo, "category", "x-kuvo");
  if (!category) return fail(category.error());
  auto checked_category = check_one_line_text(*category, "category", 30);
  if (!checked_category) return fail(checked_category.error());
  recipe.category = std::move(*checked_category);
  auto summary = required_text(xkuvo, "summary", "x-kuvo");
  if (!summary) return fail(summary.error());
  auto checked_summary = check_one_line_text(*summary, "summary", 160);
  if (!checked_summary) return fail(checked_summary.error());
  recipe.summary = std::move(*checked_summary);
  auto ready = required_text(xkuvo, "ready", "x-kuvo");
  if (!ready) return fail(ready.error());
  auto checked_ready = check_app_path(*ready, "ready");
  if (!checked_ready) return fail(checked_ready.error());
  recipe.ready_path = std::move(*checked_ready);
  auto open = optional_text(xkuvo, "open", "x-kuvo");
  if (!open) return fail(open.error());
  if (*open) {
    auto checked_open = check_app_path(**open, "open");
    if (!checked_open) return fail(checked_open.error());
    recipe.open_path = std::move(*checked_open);
  }

  // 21. lesson.
  auto lesson = optional_text(xkuvo, "lesson", "x-kuvo");
  if (!lesson) return fail(lesson.error());
  if (*lesson) {
    if (!(*lesson)->starts_with("https://") || (*lesson)->size() > 200 ||
        has_space_or_control(**lesson)) {
      return fail("x-kuvo: \"lesson\" is a web address that starts with https://.");
    }
    recipe.lesson = std::move(**lesson);
  }

  // 22. disk-mb.
  auto disk = optional_text(xkuvo, "disk-mb", "x-kuvo");
  if (!disk) return fail(disk.error());
  if (*disk) {
    const auto megabytes = parse_decimal(**disk, true, 200000);
    if (!megabytes || *megabytes == 0) {
      return fail(
          "x-kuvo: \"disk-mb\" is what the app takes on disk once downloaded, in MB, for example "
          "1200.");
    }
    recipe.disk_mb = static_cast<std::uint32_t>(*megabytes);
  }
  return recipe;
}

}  // namespace kuvo
