// The recipe reader: one recipe text into a checked Recipe, or the first problem as one
// sentence that tells the author what to write instead. This file reads the file as a
// whole; recipe_service.cpp reads one service.
#include "kuvo/recipe.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kuvo/names.hpp"
#include "kuvo/utf8.hpp"
#include "recipe/recipe_checks.hpp"
#include "recipe/recipe_reader.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

using recipe_text::cat;
using recipe_text::fail;

namespace {

// Keys the file's top mapping may hold; read_root passes them to check_known_keys, so any other
// key at the top ends the read with that check's sentence.
const std::vector<std::string_view> top_keys = {"name",     "services", "volumes",
                                                "networks", "x-kuvo",   "x-podman"};
// Keys x-kuvo may hold. Of these, format, id, port, name, category, summary and ready are read
// with required_text by later steps and so must be present; secrets, open, lesson, disk-mb and
// starts-used are read only when given.
const std::vector<std::string_view> xkuvo_keys = {
    "format", "id",             "name",    "category", "summary", "port",       "ready",
    "open",   "fallback-image", "secrets", "lesson",   "disk-mb", "starts-used"};
// Keys a declared network may hold, checked by read_network before it reads "external" and "name".
const std::vector<std::string_view> network_keys = {"name", "external"};

// The first text of the app's settings file: the port, an empty line for each secret,
// and each setting's first default.
std::string compose_settings_text(const Recipe& recipe) {
  // Example: an app "Notes" on port 8080 with the secret DB_KEY starts with "# Settings of Notes.
  // The Kuvo reads this file when it starts the app.", then "VORLET_PORT=8080" and "DB_KEY=", each
  // on its own line. The name, port, secrets, app and helpers must all be in the recipe before
  // this runs.
  std::string text = cat({"# Settings of ", recipe.name,
                          ". The Kuvo reads this file when it starts the app.\n", "VORLET_PORT=",
                          std::to_string(recipe.port), "\n"});
  // Every name that already has a line goes into this set; seeding it with port_variable keeps a
  // reference of that name from adding a second line after the port.
  std::unordered_set<std::string> named = {std::string(port_variable)};
  for (const auto& secret : recipe.secrets) {
    // insert reports false for a name already present, so each secret gets one empty line; because
    // secrets come first, a reference default that has a secret's name is dropped later.
    if (named.insert(secret.name).second) text += cat({secret.name, "=\n"});
  }
  // An EnvSetting is one reference with its own default. An EnvPieces value may hold several
  // pieces, of which only references count. Any other kind of value leaves the list empty and adds
  // nothing.
  const auto add_defaults = [&](const RecipeService& service) {
    for (const auto& entry : service.environment) {
      std::vector<EnvPiece> references;
      if (const auto* setting = std::get_if<EnvSetting>(&entry.value)) {
        references.push_back(EnvPiece::reference(setting->name, setting->default_value));
      } else if (const auto* list = std::get_if<EnvPieces>(&entry.value)) {
        references = list->pieces;
      }
      for (const auto& piece : references) {
        // A reference without a default gets no line, so the file holds only the port, the secrets
        // and defaulted references.
        if (!piece.is_reference() || !piece.default_value) continue;
        // The first default met wins: if the app and a helper give the same setting different
        // defaults, the app's is written and the helper's is skipped.
        if (named.insert(piece.text).second) {
          text += cat({piece.text, "=", *piece.default_value, "\n"});
        }
      }
    }
  };
  // The app comes first and the helpers follow in start order, because place_helpers filled
  // recipe.helpers in that order.
  add_defaults(recipe.app);
  for (const auto& helper : recipe.helpers) add_defaults(helper);
  return text;
}

// A required one-line text of x-kuvo of at most `limit` characters.
std::expected<std::string, std::string> x_kuvo_line(const Entries& xkuvo, std::string_view key,
                                                    std::size_t limit) {
  // Absence or a non-text value fails in required_text; the text must then fit on one line within
  // the limit, for example 40 characters for the name.
  auto text = required_text(xkuvo, key, "x-kuvo");
  if (!text) return fail(text.error());
  return check_one_line_text(*text, key, limit);
}

}  // namespace

std::expected<Recipe, std::string> RecipeReader::read() {
  // The order matters. read_root sets root_ for read_x_kuvo. read_id sets app_container_, which
  // check_top_name, read_declared_volumes and read_network compare against. The checks from
  // check_unused_volumes on read work_ and used_volumes_, which are built while the services are
  // read. order_services fills order_ for place_helpers. read_name_and_settings needs the app,
  // helpers and secrets already in recipe_. Moving a step ahead of the one that fills its members
  // makes it read empty state.
  static constexpr Step steps[] = {
      // The file's keys, the x-kuvo block and what names the app.
      &RecipeReader::read_root,
      &RecipeReader::read_x_kuvo,
      &RecipeReader::read_format,
      &RecipeReader::read_id,
      &RecipeReader::read_port,
      &RecipeReader::read_secrets,
      &RecipeReader::check_top_name,
      // The services, each on its own (recipe_service.cpp).
      &RecipeReader::read_services_block,
      &RecipeReader::choose_app_service,
      &RecipeReader::read_declared_volumes,
      &RecipeReader::read_services,
      // What only all services together show.
      &RecipeReader::check_unused_volumes,
      &RecipeReader::check_helper_networks,
      &RecipeReader::read_network_list,
      &RecipeReader::read_declared_networks,
      &RecipeReader::read_starts_used,
      &RecipeReader::check_secrets_used,
      &RecipeReader::check_depends_on,
      &RecipeReader::order_services,
      &RecipeReader::place_helpers,
      // The texts of x-kuvo.
      &RecipeReader::read_name_and_settings,
      &RecipeReader::read_texts,
      &RecipeReader::read_lesson,
      &RecipeReader::read_disk,
  };

  // The first step that fails ends the read, so the caller sees one problem, the earliest in this
  // order, and no later step runs on half-read state.
  for (Step step : steps) {
    if (auto done = (this->*step)(); !done) return fail(std::move(done).error());
  }
  // recipe_ is moved out, which leaves the reader's copy emptied.
  return std::move(recipe_);
}

// ---------------------------------------------------------------------------------------
// The file's keys, the x-kuvo block and what names the app

RecipeReader::Done RecipeReader::read_root() {
  // The whole tree must be a mapping; a file that is a list or a bare text fails here, with "The
  // file" as the subject of the sentence.
  auto root_entries = require_mapping(tree_, "The file");
  if (!root_entries) return fail(root_entries.error());
  root_ = *root_entries;
  return check_known_keys(*root_, top_keys, "The file");
}

RecipeReader::Done RecipeReader::read_x_kuvo() {
  const YamlValue* xkuvo_value = yaml_get(*root_, "x-kuvo");
  // yaml_get gives nullptr only for an absent key, which gets the sentence below; an x-kuvo that
  // is present but not a mapping fails in require_mapping instead.
  if (xkuvo_value == nullptr) {
    return fail(
        "The file has no \"x-kuvo\" block. It tells the Kuvo the app's name, its port and how to "
        "see that it is ready.");
  }
  auto xkuvo_entries = require_mapping(*xkuvo_value, "x-kuvo");
  if (!xkuvo_entries) return fail(xkuvo_entries.error());
  xkuvo_ = *xkuvo_entries;
  return check_known_keys(*xkuvo_, xkuvo_keys, "x-kuvo");
}

RecipeReader::Done RecipeReader::read_format() {
  auto format = required_text(*xkuvo_, "format", "x-kuvo");
  if (!format) return fail(format.error());
  // The format is compared as text, so "1" and "2" pass, while "01" or "2.0" are refused and
  // quoted through visible_text.
  if (*format != "1" && *format != "2") {
    return fail(cat({"x-kuvo: this Kuvo reads formats 1 and 2; the file says format ",
                     visible_text(*format), "."}));
  }
  // format_2_ is what later lets "services" hold more than one entry.
  format_2_ = *format == "2";
  recipe_.format = format_2_ ? 2 : 1;
  return {};
}

RecipeReader::Done RecipeReader::read_id() {
  auto id = required_text(*xkuvo_, "id", "x-kuvo");
  if (!id) return fail(id.error());
  if (!check_recipe_id(*id)) {
    return fail(
        "x-kuvo: \"id\" is 2 to 32 small letters, digits and \"-\", starting with a letter.");
  }
  // The containers of the app "x" are "vorlet-x...": an app with the id "vorlet-x" would
  // answer to the names of that app's containers on every network the two share.
  if (id->starts_with(container_prefix)) {
    return fail(
        "x-kuvo: \"id\" cannot start with \"vorlet-\": the Kuvo puts that before every id to "
        "name the app's containers. Choose another id.");
  }
  recipe_.id = *id;
  // For the id "notes" this is "vorlet-notes": the only accepted top "name", the name of the app's
  // own network, and, with "-" added, the volume prefix.
  app_container_ = std::string(container_prefix) + recipe_.id;
  return {};
}

RecipeReader::Done RecipeReader::read_port() {
  auto port_text = required_text(*xkuvo_, "port", "x-kuvo");
  if (!port_text) return fail(port_text.error());
  const auto port = parse_decimal(*port_text, true, 65535);
  // Ports under 1024 parse but are refused: "80" fails and "8080" is stored. The bound of 65535
  // keeps the cast to 16 bits exact.
  if (!port || *port < 1024) {
    return fail("x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535.");
  }
  recipe_.port = static_cast<std::uint16_t>(*port);
  return {};
}

RecipeReader::Done RecipeReader::read_secrets() {
  if (const YamlValue* secrets_value = yaml_get(*xkuvo_, "secrets")) {
    auto secrets = require_mapping(*secrets_value, "x-kuvo: \"secrets\"");
    if (!secrets) return fail(secrets.error());
    for (const auto& entry : **secrets) {
      // A length given as a mapping or a list becomes nullopt and gets the same sentence as a bad
      // number; "32" passes and "8" fails.
      const auto length = entry.value.is_text() ? parse_decimal(entry.value.text, false, 64)
                                                : std::nullopt;
      if (!length || *length < 16) {
        return fail(cat({"x-kuvo: the secret ", entry.key,
                         " needs its length in bytes, 16 to 64."}));
      }
      // A secret named like the port variable would give the settings text a second line for the
      // port, so it is refused together with any name check_env_name rejects.
      if (!check_env_name(entry.key) || entry.key == port_variable) {
        return fail(cat({"x-kuvo: \"", entry.key, "\" cannot be the name of a secret."}));
      }
      recipe_.secrets.push_back(RecipeSecret{entry.key, static_cast<std::uint32_t>(*length)});
    }
  }
  // The list is complete, so the names may point into it.
  for (const auto& secret : recipe_.secrets) secret_names_.insert(secret.name);
  return {};
}

RecipeReader::Done RecipeReader::check_top_name() {
  // optional_text fails when the key holds something other than text and gives an empty optional
  // when the key is absent; only a name that is given is compared.
  auto top_name = optional_text(*root_, "name", "The file");
  if (!top_name) return fail(top_name.error());
  // With the id "notes", "name: vorlet-notes" passes and any other name fails.
  if (*top_name && **top_name != app_container_) {
    return fail(cat({"\"name\" is \"", app_container_, "\" for the app \"", recipe_.id,
                     "\", or left out."}));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The services: how many, which of them is the app, the volumes they may mount

RecipeReader::Done RecipeReader::read_services_block() {
  const YamlValue* services_value = yaml_get(*root_, "services");
  if (services_value == nullptr) return fail("The file has no \"services\".");
  auto services_entries = require_mapping(*services_value, "\"services\"");
  if (!services_entries) return fail(services_entries.error());
  services_ = *services_entries;
  const std::string service_count = std::to_string(services_->size());
  // Format 1 needs exactly one service; a format 2 file may hold several, and both formats stop at
  // eight.
  if (!format_2_ && services_->size() != 1) {
    return fail(cat({"An app of format 1 is one container: \"services\" has ", service_count,
                     " entries. An app with helpers is format 2: write \"format: 2\" in x-kuvo."}));
  }
  if (services_->size() > 8) {
    return fail(cat({"\"services\" has ", service_count,
                     " entries. An app is at most 8 containers."}));
  }
  return {};
}

// The only service is the app; among several, the one with "ports", named after the app.
RecipeReader::Done RecipeReader::choose_app_service() {
  const Entries& services = *services_;
  // A lone service is the app whatever its key or ports, and app_index_ keeps its value.
  if (services.size() <= 1) return {};
  std::size_t position = 0;
  std::size_t with_ports = 0;
  // Counts each service that find_app_service reports from the running position; the position of
  // the first report becomes app_index_.
  for (; find_app_service(services, position) != nullptr; ++position) {
    if (with_ports == 0) app_index_ = position;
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
  // With the id "notes" and the services "db" and "web", where "web" holds the ports, this fails
  // and asks for "web" to be renamed "notes".
  if (services[app_index_].key != recipe_.id) {
    return fail(cat({"The service with the port is the app itself: name it \"", recipe_.id,
                     "\" (it is named \"", services[app_index_].key,
                     "\"). Its helpers find it under that name."}));
  }
  return {};
}

RecipeReader::Done RecipeReader::read_declared_volumes() {
  if (const YamlValue* volumes_value = yaml_get(*root_, "volumes")) {
    auto entries = require_mapping(*volumes_value, "\"volumes\"");
    if (!entries) return fail(entries.error());
    volumes_ = *entries;
    // declared_volumes_ keeps pointers into the parsed tree, which parse_recipe keeps alive until
    // read returns.
    for (const auto& entry : *volumes_) declared_volumes_.emplace(entry.key, &entry.value);
  }
  // Set whether or not any volume is declared; for the id "notes" it is "vorlet-notes-".
  volume_prefix_ = app_container_ + "-";
  return {};
}

// ---------------------------------------------------------------------------------------
// What only all services together show

RecipeReader::Done RecipeReader::check_unused_volumes() {
  // With no volumes block there is nothing to check or record; otherwise every declared key
  // missing from used_volumes_ is refused.
  if (volumes_ == nullptr) return {};
  for (const auto& entry : *volumes_) {
    if (used_volumes_.contains(entry.key)) continue;
    return fail(cat({"The volume \"", entry.key, "\" is declared but ",
                     services_->size() == 1 ? "the service does not use it."
                                            : "no service uses it."}));
  }
  // The volumes are recorded, in file order, only after all of them are known to be used; a volume
  // without "name" is recorded with an empty name.
  for (const auto& entry : *volumes_) {
    const YamlValue* name = yaml_get(entry.value.entries, "name");
    recipe_.volumes.push_back(RecipeVolume{entry.key, name != nullptr ? name->text : ""});
  }
  return {};
}

RecipeReader::Done RecipeReader::check_helper_networks() {
  for (const auto& current : work_) {
    // A helper that lists networks is refused even when the list is empty, because only the
    // presence of the key is tested.
    if (!current.is_app && yaml_get(*current.entries, "networks") != nullptr) {
      return fail(cat({current.what,
                       " lists \"networks\". Only the app itself joins networks; an app and its "
                       "helpers find each other under their service names without one."}));
    }
  }
  return {};
}

// The declared networks, and the app's list of them: every listed one is declared.
RecipeReader::Done RecipeReader::read_network_list() {
  if (const YamlValue* networks_value = yaml_get(*root_, "networks")) {
    auto entries = require_mapping(*networks_value, "\"networks\"");
    if (!entries) return fail(entries.error());
    networks_ = *entries;
  }
  ServiceWork& app = app_work();
  // Every key the app lists must be declared under the top "networks"; without that block, any
  // listed key fails.
  auto listed = required_list(*app.entries, "networks", app.what);
  if (!listed) return fail(listed.error());
  std::unordered_set<std::string_view> declared_networks;
  if (networks_ != nullptr) {
    for (const auto& entry : *networks_) declared_networks.insert(entry.key);
  }
  for (const auto& key : *listed) {
    if (!declared_networks.contains(key)) {
      return fail(cat({"The service lists the network \"", visible_text(key),
                       "\", which is not declared. Declare it under \"networks\" at the end of the "
                       "file: with \"name: ",
                       app_container_,
                       "\" for this app's own network, or with \"name: vorlet-<id>\" and "
                       "\"external: true\" for the network of another app."}));
    }
  }
  // The app's list now lives in its service, and read_declared_networks counts from it next.
  app.service.networks = std::move(*listed);
  return {};
}

RecipeReader::Done RecipeReader::read_declared_networks() {
  if (networks_ == nullptr) return {};
  // The keys are views into the app's list, which stays in place until place_helpers moves the
  // service. Each declared network must be listed exactly once, so a list like [home, home], or a
  // declared network that is not listed, fails in read_network.
  std::unordered_map<std::string_view, std::size_t> times_listed;
  for (const auto& key : app_work().service.networks) ++times_listed[key];
  std::unordered_set<std::string> network_names;
  for (const auto& entry : *networks_) {
    if (auto done = read_network(entry, times_listed, network_names); !done) return done;
  }
  return {};
}

// One declared network: the app's own ("vorlet-<id>"), or another app's, marked external.
// `network_names` holds the names of the networks before it.
RecipeReader::Done RecipeReader::read_network(
    const YamlEntry& entry, std::unordered_map<std::string_view, std::size_t>& times_listed,
    std::unordered_set<std::string>& network_names) {
  const std::string what = cat({"The network \"", entry.key, "\""});
  auto mapping = require_mapping(entry.value, what);
  if (!mapping) return fail(mapping.error());
  if (auto known = check_known_keys(**mapping, network_keys, what); !known) return known;
  const YamlValue* external_value = yaml_get(**mapping, "external");
  // "false" is refused too: a network is either marked "external: true" or has no "external" key.
  if (external_value != nullptr && yaml_as_text(*external_value) != "true") {
    return fail(cat({what, ": \"external\" is \"true\" or left out."}));
  }
  const bool external = external_value != nullptr;
  const YamlValue* name_value = yaml_get(**mapping, "name");
  // A missing or non-text name becomes the empty string, which fails both the external check and
  // the own-network check below.
  const std::string name =
      name_value != nullptr && name_value->is_text() ? name_value->text : std::string();
  std::string used_id;
  if (external) {
    // Another app's network is "vorlet-<its id>": the id is what start-up looks up.
    used_id =
        name.starts_with(container_prefix) ? name.substr(container_prefix.size()) : std::string();
    // Example: "vorlet-blog" yields the id "blog". A name without the prefix yields an empty id,
    // which check_recipe_id refuses; "vorlet-vorlet-x" and this app's own id are refused as well.
    if (!check_recipe_id(used_id) || used_id.starts_with(container_prefix) ||
        used_id == recipe_.id) {
      return fail(cat({what,
                       " is marked \"external\", so it is the network of another app: its "
                       "name is \"vorlet-<that app's id>\"."}));
    }
  } else if (name != app_container_) {
    return fail(cat({what, " is this app's own network, so its name is \"", app_container_,
                     "\". The network of another app is marked \"external: true\"."}));
  }
  // operator[] inserts a zero for an unlisted key, which then fails the same test as a key listed
  // twice.
  if (times_listed[entry.key] != 1) {
    return fail(cat({what,
                     " is declared; the service lists it once under its own \"networks\", or "
                     "it goes."}));
  }
  // The own network has only one allowed name, so a second non-external network never gets past
  // this test.
  if (!network_names.insert(name).second) {
    return fail(cat({"Two networks are named \"", name, "\"."}));
  }
  recipe_.networks.push_back(RecipeNetwork{entry.key, name, external});
  // uses holds one id for each external network, in file order; read_starts_used depends on it
  // being filled by now.
  if (external) recipe_.uses.push_back(std::move(used_id));
  return {};
}

RecipeReader::Done RecipeReader::read_starts_used() {
  const YamlValue* starts_used = yaml_get(*xkuvo_, "starts-used");
  if (starts_used == nullptr) return {};
  // starts-used is refused outright when no external network was declared.
  if (recipe_.uses.empty()) {
    return fail("x-kuvo: \"starts-used\" is for an app that joins the network of another app.");
  }
  const auto value = yaml_as_text(*starts_used);
  // Only the texts "true" and "false" pass; any other value, such as "yes", is refused.
  if (value != "true" && value != "false") {
    return fail("x-kuvo: \"starts-used\" is \"true\" or \"false\".");
  }
  recipe_.starts_used = value == "true";
  return {};
}

RecipeReader::Done RecipeReader::check_secrets_used() {
  std::unordered_set<std::string> used_secrets;
  // Collects every secret that any service's environment names, so a secret used by a helper alone
  // counts as used.
  for (const auto& current : work_) {
    for (const auto& entry : current.service.environment) {
      for (auto& name : env_secret_names(entry.value)) used_secrets.insert(std::move(name));
    }
  }
  for (const auto& secret : recipe_.secrets) {
    if (!used_secrets.contains(secret.name)) {
      return fail(cat({"x-kuvo lists the secret ", secret.name,
                       ", but no line under \"environment\" uses it as ${", secret.name, "}."}));
    }
  }
  return {};
}

RecipeReader::Done RecipeReader::check_depends_on() {
  for (const auto& current : work_) {
    for (const auto& name : current.service.depends_on) {
      // A service that lists itself, or a key that is not under "services", is refused.
      // order_services relies on this: its is_placed answers false for an unknown name and would
      // report a circle instead.
      const bool other = name != current.service.service_name &&
                         yaml_get(*services_, name) != nullptr;
      if (!other) {
        return fail(cat({current.what, ": \"depends_on\" lists \"", visible_text(name),
                         "\", which is not another service of this file."}));
      }
    }
  }
  return {};
}

// The start order: again and again the first service in file order whose depends_on are
// all placed.
RecipeReader::Done RecipeReader::order_services() {
  // placed follows work_ by index, and order_ receives indexes into work_ in start order. With at
  // most eight services the repeated scans stay small.
  std::vector<bool> placed(work_.size(), false);
  const auto is_placed = [&](const std::string& name) {
    for (std::size_t i = 0; i < work_.size(); ++i) {
      if (work_[i].service.service_name == name) return static_cast<bool>(placed[i]);
    }
    return false;
  };
  while (order_.size() < work_.size()) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < work_.size() && !next; ++i) {
      if (placed[i]) continue;
      const auto& depends = work_[i].service.depends_on;
      // Example: "web" depends on "db", "db" on nothing, in that file order. The first pass skips
      // "web" and takes "db"; the next pass takes "web". An empty depends_on is always satisfied.
      if (std::all_of(depends.begin(), depends.end(), is_placed)) next = i;
    }
    // No unplaced service has all its dependencies placed, as when "a" depends on "b" and "b" on
    // "a".
    if (!next) return fail("The services depend on each other in a circle under \"depends_on\".");
    placed[*next] = true;
    order_.push_back(*next);
  }
  return {};
}

// The helpers in start order; a helper starts after the app when it depends on the app or
// on a helper that does.
RecipeReader::Done RecipeReader::place_helpers() {
  RecipeService& app = app_work().service;
  std::unordered_set<std::string> after_app;
  for (std::size_t index : order_) {
    // The app stays in work_ until after the loop, because the lambda below compares against its
    // service_name.
    if (index == app_index_) continue;
    // Moving the helper empties its entry in work_, so no later step may read the services in
    // work_; the steps after this one read recipe_ only.
    RecipeService helper = std::move(work_[index].service);
    // order_ puts every dependency before the service that depends on it, so each helper named
    // here has already been judged. "worker", which depends on the app, starts after it; "cache",
    // which depends on "worker", does too; "db", which depends on nothing, starts before.
    helper.after_app = std::any_of(
        helper.depends_on.begin(), helper.depends_on.end(), [&](const std::string& name) {
          return name == app.service_name || after_app.contains(name);
        });
    if (helper.after_app) after_app.insert(helper.service_name);
    recipe_.helpers.push_back(std::move(helper));
  }
  recipe_.app = std::move(app);
  return {};
}

// ---------------------------------------------------------------------------------------
// The texts of x-kuvo

// The app's name, and with it the settings text, which starts with the name.
RecipeReader::Done RecipeReader::read_name_and_settings() {
  // The limits are 40 characters for the name here, and 30 for the category and 160 for the
  // summary in read_texts.
  auto name = x_kuvo_line(*xkuvo_, "name", 40);
  if (!name) return fail(name.error());
  recipe_.name = std::move(*name);
  // This needs recipe_.name, set just above, and the port, secrets, app and helpers set by earlier
  // steps.
  recipe_.settings_text = compose_settings_text(recipe_);
  return {};
}

RecipeReader::Done RecipeReader::read_texts() {
  auto category = x_kuvo_line(*xkuvo_, "category", 30);
  if (!category) return fail(category.error());
  recipe_.category = std::move(*category);
  auto summary = x_kuvo_line(*xkuvo_, "summary", 160);
  if (!summary) return fail(summary.error());
  recipe_.summary = std::move(*summary);
  auto ready = required_text(*xkuvo_, "ready", "x-kuvo");
  if (!ready) return fail(ready.error());
  // "ready" is required; "open" is checked the same way only when it is given, and open_path
  // otherwise keeps its default.
  auto checked_ready = check_app_path(*ready, "ready");
  if (!checked_ready) return fail(checked_ready.error());
  recipe_.ready_path = std::move(*checked_ready);
  auto open = optional_text(*xkuvo_, "open", "x-kuvo");
  if (!open) return fail(open.error());
  if (*open) {
    auto checked_open = check_app_path(**open, "open");
    if (!checked_open) return fail(checked_open.error());
    recipe_.open_path = std::move(*checked_open);
  }
  return {};
}

RecipeReader::Done RecipeReader::read_lesson() {
  auto lesson = optional_text(*xkuvo_, "lesson", "x-kuvo");
  if (!lesson) return fail(lesson.error());
  if (*lesson) {
    if (!(*lesson)->starts_with("https://") || (*lesson)->size() > 200 ||
        has_space_or_control(**lesson)) {
      return fail("x-kuvo: \"lesson\" is a web address that starts with https://.");
    }
    recipe_.lesson = std::move(**lesson);
  }
  return {};
}

RecipeReader::Done RecipeReader::read_disk() {
  auto disk = optional_text(*xkuvo_, "disk-mb", "x-kuvo");
  if (!disk) return fail(disk.error());
  if (*disk) {
    // Parsed with a bound of 200000; zero is refused too, so "1200" is stored and "0" is not.
    const auto megabytes = parse_decimal(**disk, true, 200000);
    if (!megabytes || *megabytes == 0) {
      return fail(
          "x-kuvo: \"disk-mb\" is what the app takes on disk once downloaded, in MB, for example "
          "1200.");
    }
    recipe_.disk_mb = static_cast<std::uint32_t>(*megabytes);
  }
  return {};
}

std::expected<Recipe, std::string> parse_recipe(std::string_view text) {
  // A YAML error is passed on as it came. The tree is a local here and outlives read, whose
  // members point into it.
  auto tree = parse_yaml(text);
  if (!tree) return fail(tree.error());
  return RecipeReader(*tree).read();
}

}  // namespace kuvo
