#pragma once
// The networks the Kuvo makes in the container runtime: each isolated from the others
// where the runtime offers it, made once whatever other Kuvo programs do at the same
// moment, and taken away with every copy of its name.
//
// Podman isolates a network made with the option "isolate": its containers reach no
// container of another such network, by name or by address. Docker keeps its bridge
// networks apart from one another by its own firewall rules, with no option asked.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {

// One network the runtime holds. Docker can hold two of one name.
struct ListedNetwork {
  std::string id;
  std::string name;
  bool operator==(const ListedNetwork&) const = default;
};
using NetworkList = std::vector<ListedNetwork>;

// Reads the output of the network listing (runtime_args::network_list): a full id, a tab
// and a name per line. Lines without a tab are passed over.
NetworkList parse_network_list(std::string_view output);
// Runs the network listing; the sentence of the failed call otherwise.
std::expected<NetworkList, std::string> list_networks(const ProgramRunner& runner, std::string_view program);
// The ids of the networks of this name, sorted, so that two programs that look at the
// same networks pick the same one.
std::vector<std::string> ids_named(const NetworkList& listed, std::string_view name);

// Makes each of these networks that is not there yet, isolated. A network that another
// program made meanwhile counts as made. Two networks of one name (Docker makes both when
// two programs create one at the same moment, and every later use of the name fails)
// become one: each that no container is on goes. `app_id` names the app whose networks
// they are, for the sentence when that cannot be done. The networks as they are then.
std::expected<NetworkList, std::string> ensure_networks(const ProgramRunner& runner, const RuntimeKind& runtime,
                                                        std::span<const std::string> names, std::string_view app_id);

// Joins the container, which is there, to the network under the join's alias, unless it
// is on that network already.
std::expected<void, std::string> join_network(const ProgramRunner& runner, std::string_view program,
                                              std::string_view container, const NetworkJoin& network);

// Takes away every network of these names in the listing (each copy of a name), after
// the containers on it left it. What cannot be taken away stays; nothing fails.
void take_networks_away(const ProgramRunner& runner, std::string_view program, const NetworkList& listed,
                        std::span<const std::string> names);

}  // namespace kuvo
