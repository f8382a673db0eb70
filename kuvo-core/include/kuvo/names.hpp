#pragma once
// The names by which the container runtime and the disk know what belongs to the Kuvo.
// Users' machines hold containers, networks, volumes and a data folder under these names,
// so they never change between versions.
#include <string_view>

namespace kuvo {

// The start of every name the Kuvo gives the runtime: an app's container and its own
// network are "vorlet-<id>", a helper's container "vorlet-<id>-<service>".
inline constexpr std::string_view container_prefix = "vorlet-";

// The label on every container the Kuvo runs, whose value is the app's id.
inline constexpr std::string_view app_label = "vorlet.app";
// The label whose value is the container's fingerprint (see build_run_args).
inline constexpr std::string_view recipe_label = "vorlet.recipe";

// The data folder's own name when it is found through HOME.
inline constexpr std::string_view data_folder_name = ".vorlet";

}  // namespace kuvo
