/*
 * Drives races between runs of the program under test that overlap in time, and judges how each
 * round ended. begin_program, end_of and run_to_end start one run and collect its status, error
 * output, end time and pid. race spreads a list of launches over threads and joins them all before
 * it returns. The judging helpers then read the runtime's call log (last_call_in,
 * last_to_take_effect), the app's folder and the error lines (broken_ground_rule). Tally counts
 * the rounds and turns each disagreement into a test failure.
 */
#include "race_rounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace kuvo::test {

std::string race_program() {
  const char* other = std::getenv("KUVO_RACE_PROGRAM");
  // An empty KUVO_RACE_PROGRAM counts as unset, so KUVO_BINARY is used. The variable is read again
  // on each call.
  return other != nullptr && *other != '\0' ? other : KUVO_BINARY;
}

int rounds_or(int fallback) {
  const char* set = std::getenv("KUVO_RACE_ROUNDS");
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all fall back, while "12"
  // gives 12 rounds.
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : fallback;
}

Begun begin_program(const Words& words, const KuvoStreams& streams) {
  return {words, start_kuvo_at(race_program(), words, streams)};
}

Ended end_of(const Begun& begun) {
  KuvoRun run = finish_kuvo(begun.started);
  // The end time is taken only once finish_kuvo has returned, so it is no earlier than the
  // collection of the run.
  return {begun.words, std::move(run), RaceClock::now(), begun.started.pid};
}

Ended run_to_end(const Words& words, const KuvoStreams& streams) { return end_of(begin_program(words, streams)); }

std::vector<Ended> race(const std::vector<Launch>& launches) {
  // The vector is sized up front so that each thread writes only its own slot ended[i]. No two
  // threads share an element, so no lock is needed.
  std::vector<Ended> ended(launches.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    // i is captured by value because the loop variable changes. launches and ended are captured by
    // reference, and they outlive every thread because all are joined below.
    threads.emplace_back([&, i] {
      // The delay staggers the starts: with after_ms 0 and 50, the second run begins about 50 ms
      // after the first.
      std::this_thread::sleep_for(std::chrono::milliseconds(launches[i].after_ms));
      ended[i] = run_to_end(launches[i].words);
    });
  }
  // Every thread must be joined before ended is read and returned. A std::thread destroyed while
  // still joinable terminates the program.
  for (std::thread& thread : threads) thread.join();
  return ended;
}

std::string told(const std::vector<Ended>& ended) {
  std::string text;
  for (const Ended& one : ended) {
    // Each run becomes "stop x -> 1 <err>". A newline is added only when the error output did not
    // already end with one, so each run takes exactly one line.
    for (const std::string& word : one.words) text += word + " ";
    text += "-> " + std::to_string(one.run.status) + " " + one.run.err;
    if (!text.ends_with('\n')) text += '\n';
  }
  return text;
}

double last_call_in(const std::filesystem::path& log, int pid) {
  // A missing log means no calls were made, so every pid reads 0.
  if (!std::filesystem::exists(log)) return 0;
  std::string text = read_file(log);
  // The pid is framed by blanks and matched right at the first blank. So pid 12 does not match a
  // line of pid 123, and it never matches inside the seconds field.
  const std::string mark = " " + std::to_string(pid) + " ";
  double last = 0;
  // Each line is erased from the front of the text once it has been read.
  for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
    const std::string line = text.substr(0, end);
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.compare(blank, mark.size(), mark) == 0) {
      // The maximum is taken rather than the last line: times 5.2 then 4.9 give 5.2.
      last = std::max(last, std::stod(line.substr(0, blank)));
    }
  }
  return last;
}

const Ended* last_to_take_effect(const std::vector<Ended>& ended, const std::filesystem::path& log) {
  const Ended* last = nullptr;
  for (const Ended& one : ended) {
    // Runs with a non-zero status are skipped, so the result stays null when none succeeded.
    if (one.run.status != 0) continue;
    // Only a strictly later call replaces the current pick, so a tie keeps the earlier entry. The
    // log is read again for both sides of each comparison.
    if (last == nullptr || last_call_in(log, one.pid) > last_call_in(log, last->pid)) last = &one;
  }
  return last;
}

std::vector<std::string> leftovers(const std::filesystem::path& app_folder) {
  std::vector<std::string> left;
  if (!std::filesystem::exists(app_folder)) return left;
  for (const std::string& name : names_in(app_folder)) {
    // .env and the running marker are expected in the folder, and any other name counts as a
    // leftover.
    if (name != ".env" && name != "running") left.push_back(name);
  }
  return left;
}

std::string app_state_of(const std::vector<std::string>& container_states) {
  std::set<std::string> states;
  for (const std::string& state : container_states) {
    // Any state other than running or gone, such as exited or created, is folded into stopped
    // before the states are compared.
    states.insert(state == "running" || state == "gone" ? state : "stopped");
  }
  // A single kind means all containers agree: {running, running} gives running. An empty list
  // gives an empty set and so falls through to stopped.
  if (states.size() == 1) return *states.begin();
  // Mixed states: {running, gone} gives partly, and {stopped, gone} gives stopped.
  return states.contains("running") ? "partly" : "stopped";
}

std::string broken_ground_rule(const std::filesystem::path& app_folder, const std::string& app_state,
                               const std::vector<Ended>& ended, const std::set<std::string>& sentences) {
  // The checks run in order, and the first breach found is the one reported. Only the first
  // leftover is named.
  if (const auto left = leftovers(app_folder); !left.empty()) return "left in the app's folder: " + left[0];
  const bool marked = std::filesystem::exists(app_folder / "running");
  // The marker must exist exactly when the state is running. A marker while the app is partly
  // running is a breach, and so is a missing marker while it runs.
  if (marked != (app_state == "running")) {
    return std::string(marked ? "a marker" : "no marker") + " while the app is " + app_state;
  }
  for (const Ended& one : ended) {
    std::string err = one.run.err;
    // Splits the error output into lines. When no newline is left, find returns npos, so substr
    // takes the rest and erase clears it.
    while (!err.empty()) {
      const std::string line = err.substr(0, err.find('\n'));
      err.erase(0, line.size() + 1);
      // Only lines with the program's own prefix are checked against the expected sentences, so
      // other lines pass whatever they say.
      if (line.starts_with("kuvo: ") && !sentences.contains(line)) return "said: " + line;
    }
  }
  return {};
}

std::string state_after(const Ended& last) {
  // at(0) throws for a run with no words.
  const std::string& word = last.words.at(0);
  if (word == "start" || word == "resume") return "running";
  if (word == "stop") return "stopped";
  // Any other first word, not only remove, is taken to leave the app gone.
  return "gone";  // remove
}

std::string overtaken_line(const std::string& name, const std::string& id) {
  return "kuvo: " + name + " was stopped or removed while it was starting, so the start ends here. "
         "To start it again: kuvo start " + id;
}

bool copy_under_way(const std::filesystem::path& backups) {
  std::error_code error;
  // Any error ends the walk, because the error code is checked before each step. A missing folder
  // therefore reads as no copy under way.
  for (std::filesystem::recursive_directory_iterator it(backups, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A copy in the hidden folder a backup is built in, or (older builds) a copy's
    // temporary file.
    const bool in_the_making = it->path().parent_path().filename().string().find(".tmp-") != std::string::npos;
    // Two shapes count: a .tar file whose parent folder's name holds .tmp-, or any file whose name
    // holds .tar.tmp-.
    if ((in_the_making && name.ends_with(".tar")) || name.find(".tar.tmp-") != std::string::npos) return true;
  }
  return false;
}

std::string app_with_helper(const std::string& id, const std::string& name, std::uint16_t port,
                            const std::string& image) {
  // Builds a format-2 recipe with a top-level name and no container_name that answers on inner
  // port 8080 at /health. The helper db uses the app's image and mounts its own named volume, next
  // to the app's default data volume.
  return RecipeText{.id = id,
                    .port = port,
                    .name = name,
                    .image = image,
                    .inner_port = 8080,
                    .ready = "/health",
                    .top_name = true,
                    .container_name = false,
                    .helpers = "  db:\n"
                               "    image: " + image + "\n"
                               "    command:\n"
                               "      - sleep\n"
                               "      - \"100000\"\n"
                               "    volumes:\n"
                               "      - db:/db\n",
                    .helper_volumes = "  db:\n    name: vorlet-" + id + "-db\n",
                    .format = 2}
      .text();
}

Tally::~Tally() {
  // The tally is printed from the destructor, so it appears when the Tally leaves scope, whether
  // or not rounds failed.
  std::cout << "[race] " << race_ << ": " << rounds_ << " rounds, " << disagreeing_ << " disagreeing" << std::endl;
}

void Tally::round(const std::string& why, const std::vector<Ended>& ended) {
  ++rounds_;
  // Every round is counted, and an empty why marks a round that agrees.
  if (why.empty()) return;
  ++disagreeing_;
  // ADD_FAILURE marks the test failed but lets it go on, so later rounds still run and are
  // counted.
  ADD_FAILURE() << race_ << ", round " << rounds_ << ": " << why << "\n" << told(ended);
}

}  // namespace kuvo::test
