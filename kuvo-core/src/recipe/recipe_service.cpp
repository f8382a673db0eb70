// The recipe reader's steps for one service: its shape, image, names, mounts, command,
// environment, dependencies and, for the app, its port.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "kuvo/recipe.hpp"
#include "kuvo/utf8.hpp"
#include "recipe/recipe_checks.hpp"
#include "recipe/recipe_reader.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

using recipe_text::cat;
using recipe_text::fail;

namespace {

const std::vector<std::string_view> service_keys_1 = {
    "image", "container_name", "restart", "environment", "ports", "volumes", "networks"};
const std::vector<std::string_view> service_keys_2 = {
    "image",       "container_name", "restart", "command", "depends_on",
    "environment", "ports",          "volumes", "networks"};
const std::vector<std::string_view> volume_keys = {"name"};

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
    if (!is_port && piece.default_value && has_line_break(*piece.default_value)) {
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

// Whether a value carries a secret: such a value reaches the runtime program through its
// own environment, under the setting's name (a literal value goes on its command line).
bool carries_secret(const EnvValue& value, const std::unordered_set<std::string_view>& secrets) {
  if (std::holds_alternative<EnvSecret>(value)) return true;
  if (const auto* setting = std::get_if<EnvSetting>(&value)) return secrets.contains(setting->name);
  if (const auto* list = std::get_if<EnvPieces>(&value)) {
    return std::ranges::any_of(list->pieces, [&](const EnvPiece& piece) {
      return piece.is_reference() && secrets.contains(piece.text);
    });
  }
  return false;
}

// "_PROXY" at the end in any letter case: programs read both "HTTPS_PROXY" and "https_proxy".
bool ends_with_proxy(std::string_view name) {
  constexpr std::string_view proxy = "_PROXY";
  if (name.size() < proxy.size()) return false;
  return std::ranges::equal(name.substr(name.size() - proxy.size()), proxy, [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
  });
}

// The variables that Podman, Docker, the system's loader or the C library read from their
// own environment: where the runtime connects to, which proxy and certificates it trusts,
// where it keeps its files, which libraries it loads.
bool is_runtime_variable(std::string_view name) {
  static constexpr std::string_view exact[] = {
      "PATH", "HOME", "TMPDIR", "REGISTRY_AUTH_FILE", "GLIBC_TUNABLES", "GCONV_PATH", "LOCPATH",
      "NOTIFY_SOCKET", "DBUS_SESSION_BUS_ADDRESS", "STORAGE_DRIVER", "STORAGE_OPTS", "GODEBUG"};
  static constexpr std::string_view prefixes[] = {
      "LD_",     "DYLD_",    "DOCKER_",   "CONTAINER_", "CONTAINERS_", "_CONTAINERS_",
      "PODMAN_", "BUILDAH_", "SSL_CERT_", "XDG_"};
  const auto starts_so = [&](std::string_view prefix) { return name.starts_with(prefix); };
  return std::ranges::find(exact, name) != std::end(exact) ||
         std::ranges::any_of(prefixes, starts_so) || ends_with_proxy(name);
}

std::string volume_name_sentence(std::string_view key, std::string_view prefix) {
  return cat({"The volume \"", key, "\" needs a fixed name that starts with \"", prefix,
              "\", for example:\n  ", key, ":\n    name: ", prefix, "data"});
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One service

// Each service in file order, one step after the other.
RecipeReader::Done RecipeReader::read_services() {
  static constexpr ServiceStep steps[] = {
      &RecipeReader::check_service_shape,
      &RecipeReader::read_image,
      &RecipeReader::read_container_name,
      &RecipeReader::check_restart,
      &RecipeReader::read_mounts,
      &RecipeReader::read_command,
      &RecipeReader::read_environment,
      &RecipeReader::read_depends_on,
      &RecipeReader::read_fallback_image,
      &RecipeReader::read_ports,
  };

  work_.reserve(services_->size());
  for (std::size_t index = 0; index < services_->size(); ++index) {
    const YamlEntry& service_entry = (*services_)[index];
    ServiceWork current;
    current.is_app = index == app_index_;
    current.what = cat({"The service \"", service_entry.key, "\""});
    current.service.service_name = service_entry.key;
    current.value = &service_entry.value;
    for (ServiceStep step : steps) {
      if (auto done = (this->*step)(current); !done) return done;
    }
    work_.push_back(std::move(current));
  }
  return {};
}

// Its name, that it is a mapping, and its keys.
RecipeReader::Done RecipeReader::check_service_shape(ServiceWork& current) {
  const std::string& name = current.service.service_name;
  if (!current.is_app && !is_helper_name(name)) {
    return fail(cat({"The helper \"", name,
                     "\" needs a name of 1 to 20 small letters, digits and \"-\", starting with "
                     "a letter."}));
  }
  auto mapping = require_mapping(*current.value, current.what);
  if (!mapping) return fail(mapping.error());
  current.entries = *mapping;
  if (!format_2_) {
    for (const auto& entry : *current.entries) {
      if (entry.key == "command" || entry.key == "depends_on") {
        return fail(cat({current.what, " has \"", entry.key,
                         "\", which belongs to format 2. Write \"format: 2\" in x-kuvo."}));
      }
    }
  }
  return check_known_keys(*current.entries, format_2_ ? service_keys_2 : service_keys_1,
                          current.what);
}

RecipeReader::Done RecipeReader::read_image(ServiceWork& current) {
  auto image = required_text(*current.entries, "image", current.what);
  if (!image) return fail(image.error());
  auto checked_image = check_image_ref(*image, "image");
  if (!checked_image) return fail(checked_image.error());
  current.service.image = std::move(*checked_image);
  return {};
}

// The container's name is fixed; a recipe may only write it out as it is.
RecipeReader::Done RecipeReader::read_container_name(ServiceWork& current) {
  RecipeService& service = current.service;
  service.container_name =
      current.is_app ? app_container_ : cat({app_container_, "-", service.service_name});
  auto container_name = optional_text(*current.entries, "container_name", current.what);
  if (!container_name) return fail(container_name.error());
  if (*container_name && **container_name != service.container_name) {
    if (current.is_app) {
      return fail(cat({"\"container_name\" is \"", service.container_name, "\" for the app \"",
                       recipe_.id, "\", or left out."}));
    }
    return fail(cat({current.what, ": \"container_name\" is \"", service.container_name,
                     "\" for this helper of the app \"", recipe_.id, "\", or left out."}));
  }
  return {};
}

RecipeReader::Done RecipeReader::check_restart(ServiceWork& current) {
  auto restart = optional_text(*current.entries, "restart", current.what);
  if (!restart) return fail(restart.error());
  if (*restart && **restart != "unless-stopped") {
    return fail(
        "\"restart\" is \"unless-stopped\" or left out: the Kuvo brings apps back itself.");
  }
  return {};
}

RecipeReader::Done RecipeReader::read_mounts(ServiceWork& current) {
  auto mounts = required_list(*current.entries, "volumes", current.what);
  if (!mounts) return fail(mounts.error());
  std::unordered_set<std::string> mounted_paths;
  for (const auto& mount : *mounts) {
    if (auto done = read_mount(current, mount, mounted_paths); !done) return done;
  }
  return {};
}

// "<key>:/path/inside", with the key of a declared volume whose name carries the app's
// prefix; `mounted_paths` holds the service's paths so far.
RecipeReader::Done RecipeReader::read_mount(ServiceWork& current, const std::string& mount,
                                            std::unordered_set<std::string>& mounted_paths) {
  const std::size_t colon = mount.find(':');
  const std::string_view key =
      colon == std::string::npos ? std::string_view(mount) : std::string_view(mount).substr(0, colon);
  const std::string_view path =
      colon == std::string::npos ? std::string_view() : std::string_view(mount).substr(colon + 1);
  const auto found = declared_volumes_.find(key);
  const YamlValue* declaration = found != declared_volumes_.end() ? found->second : nullptr;
  if (declaration == nullptr || path.empty() || !path.starts_with('/') ||
      path.find(':') != std::string_view::npos || has_parent_component(path)) {
    return fail(cat({"\"", visible_text(mount),
                     "\": an app keeps its data in a named volume, written "
                     "\"<name>:/path/inside\" with the name declared under \"volumes\" at the "
                     "end of the file. Folders of this computer are not handed to an app."}));
  }
  // The path is shown by check and passed to the runtime: an escape sequence in it could
  // redraw what the user reads before deciding to trust the recipe, and an invisible
  // character turn it around.
  if (has_control_or_line_break(path) || invisible_character(path)) {
    return fail(cat({"\"", visible_text(mount),
                     "\": the path inside the container is plain text, without tabs, line "
                     "breaks or other control characters."}));
  }
  const std::optional<std::string_view> declared_name =
      declaration->is_mapping() && check_known_keys(declaration->entries, volume_keys, "")
          ? [&]() -> std::optional<std::string_view> {
              const YamlValue* name = yaml_get(declaration->entries, "name");
              return name != nullptr ? yaml_as_text(*name) : std::nullopt;
            }()
          : std::nullopt;
  if (!declared_name || !declared_name->starts_with(volume_prefix_) ||
      !is_volume_suffix(declared_name->substr(volume_prefix_.size()))) {
    return fail(volume_name_sentence(key, volume_prefix_));
  }
  if (!mounted_paths.insert(normal_path(path)).second) {
    return fail(cat({"Two volumes are mounted at ", path, "."}));
  }
  used_volumes_.insert(std::string(key));
  current.service.mounts.push_back(
      VolumeMount{std::string(*declared_name), std::string(path), std::string(key)});
  return {};
}

RecipeReader::Done RecipeReader::read_command(ServiceWork& current) {
  auto command = required_list(*current.entries, "command", current.what);
  if (!command) return fail(command.error());
  for (const auto& word : *command) {
    if (word.find('$') != std::string::npos || has_control_or_line_break(word)) {
      return fail(cat({current.what,
                       ": \"command\" is fixed text, one word per line. A value the user may "
                       "change reaches the program under \"environment\"."}));
    }
  }
  current.service.command = std::move(*command);
  return {};
}

RecipeReader::Done RecipeReader::read_environment(ServiceWork& current) {
  const YamlValue* environment_value = yaml_get(*current.entries, "environment");
  if (environment_value == nullptr) return {};
  auto environment = require_mapping(*environment_value, "\"environment\"");
  if (!environment) return fail(environment.error());
  for (const auto& entry : **environment) {
    if (!check_env_name(entry.key)) {
      return fail(cat({"\"", entry.key, "\" cannot be the name of an environment setting."}));
    }
    if (!entry.value.is_text()) return fail(cat({entry.key, " needs its value on its line."}));
    auto value = read_env_value(entry.key, entry.value.text, format_2_, secret_names_);
    if (!value) return fail(value.error());
    if (is_runtime_variable(entry.key) && carries_secret(*value, secret_names_)) {
      return fail(cat({"\"", entry.key,
                       "\" cannot hold a secret: such a value passes through the environment of "
                       "Podman or Docker itself on its way to the app, and there ",
                       entry.key,
                       " would change what that program or the system does. Give the setting "
                       "another name, or a value without a secret."}));
    }
    current.service.environment.push_back(EnvEntry{entry.key, std::move(*value)});
  }
  return {};
}

RecipeReader::Done RecipeReader::read_depends_on(ServiceWork& current) {
  auto depends_on = required_list(*current.entries, "depends_on", current.what);
  if (!depends_on) return fail(depends_on.error());
  current.service.depends_on = std::move(*depends_on);
  return {};
}

// x-kuvo's fallback image belongs to the app's container, so it is checked with it.
RecipeReader::Done RecipeReader::read_fallback_image(ServiceWork& current) {
  if (!current.is_app) return {};
  auto fallback = optional_text(*xkuvo_, "fallback-image", "x-kuvo");
  if (!fallback) return fail(fallback.error());
  if (*fallback) {
    auto checked = check_image_ref(**fallback, "fallback-image");
    if (!checked) return fail(checked.error());
    recipe_.fallback_image = std::move(*checked);
  }
  return {};
}

// The app's one entry under "ports" gives the port inside its container.
RecipeReader::Done RecipeReader::read_ports(ServiceWork& current) {
  if (!current.is_app) return {};
  const std::string ports_sentence =
      "An app is reachable from this computer only. Write exactly one entry under \"ports\": "
      "\"127.0.0.1:${VORLET_PORT}:<the port inside the container>\".";
  // Any other shape (no list, several entries, an entry that is no text) gets the one
  // sentence that shows the entry to write.
  const YamlValue* ports = yaml_get(*current.entries, "ports");
  const std::string_view only_entry =
      ports != nullptr && ports->is_list() && ports->items.size() == 1 &&
              ports->items.front().is_text()
          ? std::string_view(ports->items.front().text)
          : std::string_view();
  constexpr std::string_view port_prefix = "127.0.0.1:${VORLET_PORT}:";
  if (!only_entry.starts_with(port_prefix)) return fail(ports_sentence);
  const auto inner = parse_decimal(only_entry.substr(port_prefix.size()), false, 65535);
  if (!inner || *inner == 0) return fail(ports_sentence);
  recipe_.inner_port = static_cast<std::uint16_t>(*inner);
  return {};
}

}  // namespace kuvo
