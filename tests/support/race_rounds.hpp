#pragma once
// Rounds of a race between `kuvo` programs that run at the same moment: launching them,
// telling which one took effect last, and the tally of rounds that ended in a state that
// disagrees with the last command.
//
// KUVO_RACE_ROUNDS sets the rounds of every race (for a long run by hand);
// KUVO_RACE_PROGRAM runs another `kuvo` (an older build, say) through the same races.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kuvo_process.hpp"

namespace kuvo::test {

using RaceClock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

// The program under test: KUVO_RACE_PROGRAM, or the one built here.
std::string race_program();
// KUVO_RACE_ROUNDS when it is set, else the race's own number.
int rounds_or(int fallback);

// One program of a round: its words, begun some milliseconds after the round began.
struct Launch {
  Words words;
  int after_ms = 0;
};

// How a program of a round ended, and when.
struct Ended {
  Words words;
  KuvoRun run;
  RaceClock::time_point at;
  int pid = -1;
};

// Starts a program of the race; end_of collects it.
struct Begun {
  Words words;
  StartedKuvo started;
};
Begun begin_program(const Words& words, const KuvoStreams& streams = {});
Ended end_of(const Begun& begun);
// Runs one program to its end.
Ended run_to_end(const Words& words, const KuvoStreams& streams = {});
// Runs the programs of one round, each in a thread of its own.
std::vector<Ended> race(const std::vector<Launch>& launches);
// The programs of a round with their statuses and error output, one line each.
std::string told(const std::vector<Ended>& ended);

// The calls a runtime was asked for, logged one a line as "<seconds> <caller's pid>
// <words>" (the fake Podman writes them so, and so does the logging shim of the end-to-end
// races): when the last call of a process began, 0 when it made none.
double last_call_in(const std::filesystem::path& log, int pid);
// Of the programs that succeeded, the one whose last runtime call began last: every
// change an app's command makes is made under the app's lock, and its last call is one of
// them, so it took effect last. None when none succeeded.
const Ended* last_to_take_effect(const std::vector<Ended>& ended, const std::filesystem::path& log);

// What an app's folder holds beyond its settings and its marker: tokens of commands that
// ended.
std::vector<std::string> leftovers(const std::filesystem::path& app_folder);
// The app's state from the states of its containers ("running", "gone" or another):
// "running" when every one runs, "gone" when none is there, "stopped" when none runs,
// else "partly".
std::string app_state_of(const std::vector<std::string>& container_states);
// What disagrees in the end of a round whatever its commands were, or nothing: a token
// left in the app's folder, a marker that does not tell whether the app runs (the next
// resume would go by it), or a sentence of the Kuvo's ("kuvo: ...") that is none of the
// sentences expected (one that quotes the runtime, say). The runtime's own lines that a
// run passes through (a pull's progress) do not count.
std::string broken_ground_rule(const std::filesystem::path& app_folder, const std::string& app_state,
                               const std::vector<Ended>& ended, const std::set<std::string>& sentences);
// The state the last command leaves an app in: "running" after a start or a resume,
// "stopped" after a stop, "gone" after a removal.
std::string state_after(const Ended& last);

// What a start says when a stop or a removal overtook it, as the command line writes it.
std::string overtaken_line(const std::string& name, const std::string& id);
// Whether a backup's copy of a volume is under way in the folder: its file is there, in
// the hidden folder the backup is built in.
bool copy_under_way(const std::filesystem::path& backups);
// The recipe of an app with a helper "db" that runs "sleep": two containers
// ("vorlet-<id>-db" first, then "vorlet-<id>"), a volume each ("vorlet-<id>-data",
// "vorlet-<id>-db") and the app's network "vorlet-<id>_home"; the app answers on
// /health.
std::string app_with_helper(const std::string& id, const std::string& name, std::uint16_t port,
                            const std::string& image);

// The tally of one race, printed as "[race] <name>: <n> rounds, <m> disagreeing" when it
// goes.
class Tally {
 public:
  explicit Tally(std::string race) : race_(std::move(race)) {}
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Counts a round; `why` is empty when it agrees, else what disagrees, which fails the
  // test with the programs of the round.
  void round(const std::string& why, const std::vector<Ended>& ended);
  int disagreeing() const { return disagreeing_; }

 private:
  std::string race_;
  int rounds_ = 0;
  int disagreeing_ = 0;
};

}  // namespace kuvo::test
