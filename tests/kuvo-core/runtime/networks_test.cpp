// Making, mending and taking away the Kuvo's networks, against fake runtimes on PATH that
// answer as Podman and Docker do when another program makes the same network at the same
// moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "kuvo/networks.hpp"
#include "maintenance_fixture.hpp"

namespace kuvo {
namespace {

using test::FakeAnswer;
using test::FakeRuntime;
using Calls = std::vector<std::string>;

// Takes the first two entries of runtime_kinds as Podman and Docker. The cases below rely on that
// order, for example in the "podman network create" sentence.
const RuntimeKind podman_kind = runtime_kinds[0];
const RuntimeKind docker_kind = runtime_kinds[1];

// A network listing answer: the fake prints the given id-and-name lines.
FakeAnswer listing(const std::string& lines) { return FakeAnswer::prints(lines); }
// The call that lists the containers on one network. The test answers it with empty output unless
// the case marks that network as in use.
std::string on_network(const std::string& id) { return "ps -a --filter network=" + id + " --format {{.Names}}"; }

// Each listing line is an id, a tab and a name. A trailing \r is dropped, blank lines and lines
// without a tab are skipped, and the order of the listing is kept. ids_named then sorts the ids of
// one name.
TEST(NetworkList, ReadsIdsAndNames) {
  EXPECT_EQ(parse_network_list("b2\tvorlet-a_home\r\na1\tvorlet-a_home\n\nno tab here\nc\tpodman"),
            (NetworkList{{"b2", "vorlet-a_home"}, {"a1", "vorlet-a_home"}, {"c", "podman"}}));
  // Sorted, so that two programs that mend one name keep the same network.
  EXPECT_EQ(ids_named(parse_network_list("b2\tn\na1\tn\nc\tm\n"), "n"), (Calls{"a1", "b2"}));
}

// Field order matters for the brace-built cases below. listings are handed out one per "network
// ls" call, and an empty error means the call must succeed.
struct EnsureCase {
  std::string what;
  RuntimeKind runtime;
  std::vector<FakeAnswer> listings;  // the network listing's answers, in turn
  FakeAnswer create;
  std::vector<std::pair<std::string, std::string>> in_use;  // network id, a container on it
  Calls expected;                                            // the calls after the first listing
  std::string error;                                         // empty: made sure of
};

// Lets gtest print the case's description instead of raw bytes when a case fails.
void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.what; }

class EnsureNetworks : public testing::TestWithParam<EnsureCase> {};

// Installs a fake runtime program first on PATH, answers each listing in turn, and answers the
// create call with the case's answer. It then asserts the exact sequence of calls ensure_networks
// makes, so any extra or reordered runtime call fails the case.
TEST_P(EnsureNetworks, OneIsolatedNetworkOfTheNameWhateverOthersDoMeanwhile) {
  const EnsureCase& c = GetParam();
  const std::string program(c.runtime.program);
  FakeRuntime fake;
  fake.install(program);
  fake.answer_in_turn(program, {"network", "ls"}, c.listings);
  fake.answer(program, {"network", "create"}, c.create);
  // By default no container is on any network; the in_use loop below adds answers for the named
  // networks.
  fake.answer(program, {"ps", "-a", "--filter"}, FakeAnswer::prints(""));
  for (const auto& [id, container] : c.in_use) {
    fake.answer(program, {"ps", "-a", "--filter", "network=" + id}, FakeAnswer::prints(container + "\n"));
  }
  fake.activate();
  const ProgramRunner runner{true};
  const std::vector<std::string> names = {"vorlet-a_home"};
  const auto made = ensure_networks(runner, c.runtime, names, "a");
  if (c.error.empty()) {
    EXPECT_TRUE(made) << made.error();
  } else {
    // On an expected failure, a success shows up as "made", so the mismatch reads plainly.
    EXPECT_EQ(made ? std::string("made") : made.error(), c.error);
  }
  // Every run begins with one listing; expected lists only the calls after it.
  Calls calls = test::call_lines(fake.calls(program));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), test::network_listing_call);
  EXPECT_EQ(Calls(calls.begin() + 1, calls.end()), c.expected);
}

// Shared listings: one holds a single network of the name, n1. two holds n2 then n1, both of the
// name, in unsorted order.
const std::string ls = test::network_listing_call;
const std::string one = "n1\tvorlet-a_home\nx\tother\n";
const std::string two = "n2\tvorlet-a_home\nn1\tvorlet-a_home\n";
// Podman's answer, exit 125, when the name is already taken.
const FakeAnswer refused = FakeAnswer::fails(125, "Error: network name vorlet-a_home already used: network already exists");

// Podman's create carries --opt isolate=true, and an "already exists" refusal leads to one more
// listing that finds the network. Docker always lists again after creating. When two networks
// share the name, the sorted first id is kept if neither is in use, and only one in use means the
// other is removed. If all are in use, the sentence tells the user to remove and start the app.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureNetworks,
    testing::Values(
        EnsureCase{"there once: nothing to do", podman_kind, {listing(one)}, FakeAnswer::prints(""), {}, {}, ""},
        EnsureCase{"Podman makes it isolated, and refuses a second of the name, so it is not looked at again",
                   podman_kind, {listing("")}, FakeAnswer::prints(""), {},
                   {"network create --opt isolate=true vorlet-a_home"}, ""},
        EnsureCase{"made by another program meanwhile: made",
                   podman_kind, {listing(""), listing(one)}, refused, {},
                   {"network create --opt isolate=true vorlet-a_home", ls}, ""},
        EnsureCase{"refused for its own reason: the runtime's sentence",
                   podman_kind, {listing("")}, FakeAnswer::fails(125, "Error: boom"), {},
                   {"network create --opt isolate=true vorlet-a_home", ls},
                   "\"podman network create --opt isolate=true vorlet-a_home\" failed.\n    It said: Error: boom"},
        EnsureCase{"Docker asks no option and looks again, since it may make two at once",
                   docker_kind, {listing(""), listing(one)}, FakeAnswer::prints("n1"), {},
                   {"network create vorlet-a_home", ls}, ""},
        EnsureCase{"Docker made two at once, neither in use: the first id stays",
                   docker_kind, {listing(""), listing(two), listing(one)}, FakeAnswer::prints("n2"), {},
                   {"network create vorlet-a_home", ls, on_network("n1"), on_network("n2"), "network rm n2", ls}, ""},
        EnsureCase{"two of one name from before, one in use: the other goes",
                   docker_kind, {listing(two), listing("n2\tvorlet-a_home\n")}, FakeAnswer::prints(""),
                   {{"n2", "vorlet-a"}}, {on_network("n1"), on_network("n2"), "network rm n1", ls}, ""},
        EnsureCase{"two of one name, both in use: the sentence names the mend",
                   docker_kind, {listing(two)}, FakeAnswer::prints(""), {{"n1", "vorlet-a"}, {"n2", "vorlet-b"}},
                   {on_network("n1"), on_network("n2")},
                   "Docker holds 2 networks named vorlet-a_home, with containers on each, so the Kuvo cannot take "
                   "the extra ones away. Remove the app and start it again: kuvo remove a, then kuvo start a"}));

}  // namespace
}  // namespace kuvo
