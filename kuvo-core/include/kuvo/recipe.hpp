#pragma once
// The recipe of an app: a small subset of a Compose file plus an "x-kuvo" block, read
// and checked into a `Recipe`. Every refusal is one sentence that tells the author what
// to write instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kuvo/yaml.hpp"

namespace kuvo {

// ---------------------------------------------------------------------------------------
// Environment values

// The variable every recipe may refer to: the app's port on this computer.
inline constexpr std::string_view port_variable = "VORLET_PORT";

// One piece of an environment value: literal text, or a reference ${NAME} or
// ${NAME:-default} (a reference written ${NAME:?text} has no default).
struct EnvPiece {
  enum class Kind : std::uint8_t { Literal = 0, Reference = 1 };

  Kind kind = Kind::Literal;
  std::string text;                          // Literal: the text; Reference: the name
  std::optional<std::string> default_value;  // Reference only

  static EnvPiece literal(std::string text);
  static EnvPiece reference(std::string name, std::optional<std::string> default_value = {});

  bool is_literal() const { return kind == Kind::Literal; }
  bool is_reference() const { return kind == Kind::Reference; }

  friend bool operator==(const EnvPiece&, const EnvPiece&) = default;
};

// The classified value of one environment entry.
struct EnvLiteral {  // no reference at all
  std::string text;
  friend bool operator==(const EnvLiteral&, const EnvLiteral&) = default;
};
struct EnvPort {  // text before, the app's port, text after ("${VORLET_PORT}" alone: both empty)
  std::string before;
  std::string after;
  friend bool operator==(const EnvPort&, const EnvPort&) = default;
};
struct EnvSetting {  // exactly one ${NAME:-default}: a setting the user may change
  std::string name;
  std::string default_value;
  friend bool operator==(const EnvSetting&, const EnvSetting&) = default;
};
struct EnvSecret {  // exactly one ${NAME} of a secret listed in x-kuvo
  std::string name;
  friend bool operator==(const EnvSecret&, const EnvSecret&) = default;
};
// Any other mix (format 2 only). Within a checked recipe a reference piece is the port
// when its name is VORLET_PORT, else a setting when it has a default, else a secret.
struct EnvPieces {
  std::vector<EnvPiece> pieces;
  friend bool operator==(const EnvPieces&, const EnvPieces&) = default;
};
using EnvValue = std::variant<EnvLiteral, EnvPort, EnvSetting, EnvSecret, EnvPieces>;

// What a reference piece of a checked recipe stands for (see EnvPieces).
enum class EnvReferenceKind : std::uint8_t { Port = 0, Setting = 1, Secret = 2 };
EnvReferenceKind env_reference_kind(const EnvPiece& reference);

// Splits a value into pieces; `what` is the environment entry's name, used in errors.
std::expected<std::vector<EnvPiece>, std::string> parse_env_value(std::string_view value,
                                                                  std::string_view what);
// First character an ASCII letter or "_", the others ASCII letters, digits or "_".
bool check_env_name(std::string_view text);
std::string missing_value_message(std::string_view setting, std::string_view name);
// The secrets a value refers to, in order: the name of a secret, the secret references
// of a list of pieces, nothing for the other kinds.
std::vector<std::string> env_secret_names(const EnvValue& value);

// ---------------------------------------------------------------------------------------
// The recipe

struct RecipeSecret {
  std::string name;
  std::uint32_t length = 0;  // bytes, 16 to 64
  friend bool operator==(const RecipeSecret&, const RecipeSecret&) = default;
};

struct EnvEntry {
  std::string name;
  EnvValue value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

struct VolumeMount {
  std::string volume;  // the declared fixed name, e.g. "vorlet-n8n-data"
  std::string path;    // inside the container
  std::string key;     // the volume's key in the recipe, e.g. "data"
  friend bool operator==(const VolumeMount&, const VolumeMount&) = default;
};

// One container of an app: the app's own (Recipe::app) or a helper.
struct RecipeService {
  std::string service_name;
  std::string container_name;  // "vorlet-<id>" for the app, "vorlet-<id>-<service>" for a helper
  std::string image;
  std::vector<std::string> command;  // fixed words, may be empty
  std::vector<EnvEntry> environment;
  std::vector<VolumeMount> mounts;
  std::vector<std::string> networks;    // the network keys the service lists (the app only)
  std::vector<std::string> depends_on;  // service names
  bool after_app = false;               // a helper started after the app's container
  friend bool operator==(const RecipeService&, const RecipeService&) = default;
};

struct RecipeVolume {
  std::string key;
  std::string name;
  friend bool operator==(const RecipeVolume&, const RecipeVolume&) = default;
};

struct RecipeNetwork {
  std::string key;
  std::string name;
  bool external = false;  // the network of another app
  friend bool operator==(const RecipeNetwork&, const RecipeNetwork&) = default;
};

struct Recipe {
  std::uint8_t format = 1;
  std::string id;
  std::string name;
  std::string category;
  std::string summary;
  std::uint16_t port = 0;        // on this computer
  std::uint16_t inner_port = 0;  // inside the app's container
  std::string ready_path;
  std::string open_path = "/";
  std::optional<std::string> lesson;
  std::uint32_t disk_mb = 0;  // 0: not given
  std::optional<std::string> fallback_image;
  std::vector<RecipeSecret> secrets;  // x-kuvo order
  bool starts_used = true;
  RecipeService app;
  std::vector<RecipeService> helpers;  // in start order (depends_on sort)
  std::vector<RecipeVolume> volumes;
  std::vector<RecipeNetwork> networks;
  // The ids of the apps whose network this app joins (its external networks
  // "vorlet-<id>"), in declaration order.
  std::vector<std::string> uses;
  std::string settings_text;  // the first text of the app's settings file
  bool builtin = false;
  std::string origin;  // the web address it was fetched from, or empty
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

std::expected<Recipe, std::string> parse_recipe(std::string_view text);

// 2 to 32 bytes, first a to z, the others a to z, 0 to 9 or "-": the id of an app.
bool check_recipe_id(std::string_view text);

}  // namespace kuvo
