#pragma once
// The recipe reader's steps, shared by its sources (not part of the public API):
// recipe.cpp reads the file as a whole, recipe_service.cpp one service.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kuvo/recipe.hpp"
#include "kuvo/yaml.hpp"

namespace kuvo {

using Entries = std::vector<YamlEntry>;

// One service while the recipe is read.
struct ServiceWork {
  std::string what;                  // "The service \"<name>\"", to begin its sentences
  const YamlValue* value = nullptr;  // the service's value in the tree
  const Entries* entries = nullptr;  // the same as a mapping, once it is known to be one
  bool is_app = false;
  RecipeService service;
};

// Reads one recipe in the order of its checks, one step a member, so that the first
// problem of a text is always the one reported. Each step reads the tree and what the
// steps before it left in the members; the last ones fill in the Recipe.
class RecipeReader {
 public:
  explicit RecipeReader(const YamlValue& tree) : tree_(tree) {}
  std::expected<Recipe, std::string> read();

 private:
  using Done = std::expected<void, std::string>;
  using Step = Done (RecipeReader::*)();
  using ServiceStep = Done (RecipeReader::*)(ServiceWork&);

  // The file's keys, the x-kuvo block and what names the app.
  Done read_root();
  Done read_x_kuvo();
  Done read_format();
  Done read_id();
  Done read_port();
  Done read_secrets();
  Done check_top_name();
  // The services: how many, which of them is the app, the volumes they may mount.
  Done read_services_block();
  Done choose_app_service();
  Done read_declared_volumes();
  // Each service in file order, step by step (recipe_service.cpp).
  Done read_services();
  Done check_service_shape(ServiceWork& current);
  Done read_image(ServiceWork& current);
  Done read_container_name(ServiceWork& current);
  Done check_restart(ServiceWork& current);
  Done read_mounts(ServiceWork& current);
  Done read_mount(ServiceWork& current, const std::string& mount,
                  std::unordered_set<std::string>& mounted_paths);
  Done read_command(ServiceWork& current);
  Done read_environment(ServiceWork& current);
  Done read_depends_on(ServiceWork& current);
  Done read_fallback_image(ServiceWork& current);
  Done read_ports(ServiceWork& current);
  // What only all services together show.
  Done check_unused_volumes();
  Done check_helper_networks();
  Done read_network_list();
  Done read_declared_networks();
  Done read_network(const YamlEntry& entry,
                    std::unordered_map<std::string_view, std::size_t>& times_listed,
                    std::unordered_set<std::string>& network_names);
  Done read_starts_used();
  Done check_secrets_used();
  Done check_depends_on();
  Done order_services();
  Done place_helpers();
  // The texts of x-kuvo.
  Done read_name_and_settings();
  Done read_texts();
  Done read_lesson();
  Done read_disk();

  ServiceWork& app_work() { return work_[app_index_]; }

  const YamlValue& tree_;
  const Entries* root_ = nullptr;
  const Entries* xkuvo_ = nullptr;
  bool format_2_ = false;
  std::string app_container_;  // "vorlet-<id>"
  std::unordered_set<std::string_view> secret_names_;  // point into recipe_.secrets
  const Entries* services_ = nullptr;
  std::size_t app_index_ = 0;
  const Entries* volumes_ = nullptr;  // null when the file declares none
  std::unordered_map<std::string_view, const YamlValue*> declared_volumes_;
  std::string volume_prefix_;  // "vorlet-<id>-"
  std::unordered_set<std::string> used_volumes_;
  std::vector<ServiceWork> work_;  // one per service, in file order
  const Entries* networks_ = nullptr;  // null when the file declares none
  std::vector<std::size_t> order_;  // indices into work_, in start order
  Recipe recipe_;
};

}  // namespace kuvo
