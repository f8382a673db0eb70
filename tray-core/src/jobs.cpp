#include "kuvo/tray/jobs.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/http.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo::tray {

namespace {

using namespace std::chrono_literals;

// The watch's pauses: the first look comes 30 s after start-up, then one a day.
constexpr std::chrono::seconds watch_first_pause = 5s;
constexpr std::chrono::seconds watch_second_pause = 25s;
constexpr std::chrono::seconds watch_day = 86'400s;

// Programs run attached to a terminal get the null device: the tray has none.
const ProgramRunner quiet_runner{true};

std::unexpected<std::string> no_home() { return std::unexpected(std::string(no_home_sentence)); }

// The host context of a job over the data folder, the job's recipe list and its output.
Host job_host(const std::filesystem::path& data_folder, const SharedRecipes& recipes,
              std::ostream& output, const JobTools& tools) {
  return Host{
      .data_folder = data_folder,
      .recipes = recipes->recipes,
      .runner = quiet_runner,
      .output = output,
      .probe = tools.probe,
      .sleep = tools.sleep,
      .fill_random = tools.fill_random,
      .open_in_browser = tools.open_in_browser,
      .os_word = tools.os_word,
  };
}

// The app's name in the job's recipe list; its id when the list has no such app.
std::string app_name(const AppActionJob& job) {
  const auto found = find_app(job.recipes->recipes, job.app_id);
  return found ? (*found)->name : job.app_id;
}

// The event that stands for a job that could not be started, so that the tray does not
// wait for it forever (an app kept busy, a page fetching shelves); the watch has none,
// since nothing waits for it.
std::optional<UserEvent> failed_start_event(const Job& job, const std::string& sentence) {
  return std::visit(
      [&sentence](const auto& started) -> std::optional<UserEvent> {
        using Kind = std::decay_t<decltype(started)>;
        const auto error = std::unexpected(sentence);
        if constexpr (std::is_same_v<Kind, StateReadJob>) {
          return StateRead{error};
        } else if constexpr (std::is_same_v<Kind, ResumeJob>) {
          return ResumeDone{error};
        } else if constexpr (std::is_same_v<Kind, AppActionJob>) {
          return AppActionDone{started.app_id, app_name(started), error};
        } else if constexpr (std::is_same_v<Kind, ShelvesJob>) {
          return ShelvesFetched{{}, sentence};
        } else if constexpr (std::is_same_v<Kind, UpdateLookJob>) {
          return UpdateLooked{error, true};
        } else if constexpr (std::is_same_v<Kind, UpdateInstallJob>) {
          return UpdateInstalled{error, nullptr};
        } else if constexpr (std::is_same_v<Kind, NewVersionCheckJob>) {
          return NewVersionStarted{error};
        } else {
          return std::nullopt;
        }
      },
      job);
}

// What the new program did while it was waited for.
enum class NewProgramWord : std::uint8_t { Said, EndedFirst, Silent };

// Looks for the new program's word every 100 ms until the wait is over, and stops looking
// as soon as the program has ended without it. One more look after the last pause, so
// that a word that came with it counts.
NewProgramWord word_of_new_program(const RunningProgram& started, const StartedFile& file, const JobTools& tools) {
  for (auto waited = std::chrono::milliseconds(0); waited < tools.new_version_wait; waited += new_version_look_every) {
    if (file.said()) return NewProgramWord::Said;
    if (!started.still_running()) return file.said() ? NewProgramWord::Said : NewProgramWord::EndedFirst;
    tools.sleep(new_version_look_every);
  }
  return file.said() ? NewProgramWord::Said : NewProgramWord::Silent;
}

// What the new program did, for the sentence: it ended (or could not be started) before
// it said that it runs, or it ran without saying so until the wait was over.
std::string what_the_new_version_did(NewProgramWord word, const JobTools& tools) {
  if (word != NewProgramWord::Silent) return "did not start";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tools.new_version_wait).count();
  return "did not say it was running within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
         " and was ended";
}

// Ends the new program with the programs it started: asked first, then made to.
void end_program(const RunningProgram& started, const JobTools& tools) {
  started.send_signal(SIGTERM);
  for (auto waited = std::chrono::milliseconds(0); waited < new_version_end_grace; waited += new_version_look_every) {
    if (!started.still_running()) return;
    tools.sleep(new_version_look_every);
  }
  started.send_signal(SIGKILL);
}

// Puts the kept programs back and says why this version stays: what the new one did.
std::string put_back_sentence(KeptPrograms* kept, const std::string& what_it_did) {
  if (!kept) return "The new version is in place. Quit the Kuvo and start it again.";
  const auto back = kept->put_back();
  if (!back) return back.error();
  if (*back == PutBack::LeftToAnotherInstall) {
    return "The new version " + what_it_did +
           ", and another update has put its own programs in place since, so they were left as they are. Quit "
           "the Kuvo and start it again.";
  }
  return "The new version " + what_it_did +
         ", so the one before was put back. Try again later, or get the newest Kuvo from " +
         std::string(addresses::download_page);
}

}  // namespace

JobTools default_job_tools() {
  JobTools tools{
      .probe = probe_http,
      .sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
      .fill_random = read_random_bytes,
      .open_in_browser = open_address,
      .os_word = std::string(platform::os_word),
      .update_platform = std::string(platform::update_platform),
  };
  // The tests' way to wait less for a new version that never says it runs; never longer.
  if (const char* wait = std::getenv("KUVO_TRAY_NEW_VERSION_WAIT")) {
    const std::string_view text(wait);
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 20) {
      tools.new_version_wait = std::chrono::seconds(seconds);
    }
  }
  return tools;
}

void run_job(const Job& job, const EventPoster& poster, const JobTools& tools) {
  std::visit(
      [&](const auto& started) {
        using Kind = std::decay_t<decltype(started)>;
        if constexpr (std::is_same_v<Kind, StateReadJob>) {
          run_state_read_job(poster, started.recipes, tools);
        } else if constexpr (std::is_same_v<Kind, ResumeJob>) {
          run_resume_job(poster, started.recipes, tools);
        } else if constexpr (std::is_same_v<Kind, AppActionJob>) {
          run_app_action_job(poster, started, tools);
        } else if constexpr (std::is_same_v<Kind, ShelvesJob>) {
          run_shelves_job(poster, started);
        } else if constexpr (std::is_same_v<Kind, UpdateLookJob>) {
          run_update_look_job(poster, tools);
        } else if constexpr (std::is_same_v<Kind, UpdateInstallJob>) {
          run_update_install_job(poster, started);
        } else if constexpr (std::is_same_v<Kind, NewVersionCheckJob>) {
          run_new_version_check_job(poster, started, tools);
        } else {
          run_update_watch(poster, tools, started);
        }
      },
      job);
}

JobStarter job_spawner(EventPoster poster, JobTools tools) {
  return [poster = std::move(poster), tools = std::move(tools)](Job job) {
    try {
      std::thread([job, poster, tools] { run_job(job, poster, tools); }).detach();
    } catch (const std::system_error& error) {
      if (auto event = failed_start_event(job, std::string("The work could not be started: ") + error.what())) {
        (void)poster.post(std::move(*event));
      }
    }
  };
}

void run_state_read_job(const EventPoster& poster, const SharedRecipes& recipes,
                        const JobTools& tools) {
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    (void)poster.post(StateRead{no_home()});
    return;
  }
  DiscardingWriter discard;
  std::ostream output(&discard);
  AppRows rows = read_app_rows(job_host(*data_folder, recipes, output, tools));
  if (!rows.runtime) {
    (void)poster.post(StateRead{std::unexpected(std::move(rows.runtime.error()))});
    return;
  }
  (void)poster.post(StateRead{StateReport{std::move(*rows.runtime), std::move(rows.apps)}});
}

void run_resume_job(const EventPoster& poster, const SharedRecipes& recipes, const JobTools& tools) {
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    (void)poster.post(ResumeDone{no_home()});
    return;
  }
  DiscardingWriter discard;
  std::ostream output(&discard);
  Host host = job_host(*data_folder, recipes, output, tools);
  const std::vector<std::string> words = {"resume"};
  (void)poster.post(ResumeDone{run_command(host, words)});
}

void run_app_action_job(const EventPoster& poster, const AppActionJob& job, const JobTools& tools) {
  std::string name = app_name(job);
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    (void)poster.post(AppActionDone{job.app_id, std::move(name), no_home()});
    return;
  }
  // "model" fetches the default model, whichever app asked for it.
  std::vector<std::string> words = {job.verb};
  if (job.verb != "model") words.push_back(job.app_id);
  JobOutputWriter writer(poster, job.app_id);
  std::ostream output(&writer);
  Host host = job_host(*data_folder, job.recipes, output, tools);
  auto result = run_command(host, words);
  (void)poster.post(AppActionDone{job.app_id, std::move(name), std::move(result)});
}

void run_shelves_job(const EventPoster& poster, const ShelvesJob& job) {
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    (void)poster.post(ShelvesFetched{{}, std::string(no_home_sentence)});
    return;
  }
  std::optional<std::string> problem;
  if (job.change) {
    if (job.change->kind == ShelfChangeKind::Add) {
      // The fetch only proves that the address holds a shelf; it is fetched again below.
      auto body = fetch_address(quiet_runner, job.change->address);
      if (!body) {
        problem = std::move(body.error());
      } else if (auto shelf = parse_shelf(*body, job.change->address); !shelf) {
        problem = std::move(shelf.error());
      }
    }
    if (!problem) {
      auto changed = change_shelf_list(*data_folder, *job.change);
      if (!changed) problem = std::move(changed.error());
    }
  }
  auto reports = fetch_shelves(quiet_runner, *data_folder, job.recipes->recipes);
  (void)poster.post(ShelvesFetched{std::move(reports), std::move(problem)});
}

void run_update_look_job(const EventPoster& poster, const JobTools& tools) {
  // The look needs no data folder; the list is only fetched.
  const std::filesystem::path data_folder = find_data_folder().value_or(std::filesystem::path());
  (void)poster.post(
      UpdateLooked{look_for_update(quiet_runner, data_folder, tools.update_platform), true});
}

void run_update_install_job(const EventPoster& poster, const UpdateInstallJob& job) {
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    (void)poster.post(UpdateInstalled{no_home(), nullptr});
    return;
  }
  // Made first: a new version whose program could not be told where to say that it runs
  // is not put in place.
  auto started_file = StartedFile::make(*data_folder);
  if (!started_file) {
    (void)poster.post(UpdateInstalled{std::unexpected(std::move(started_file.error())), nullptr});
    return;
  }
  std::expected<std::shared_ptr<KeptPrograms>, std::string> installed;
  {
    // The fetched archive goes once its install has ended, whatever the outcome.
    auto fetched = download_update(quiet_runner, *data_folder, job.entry);
    if (!fetched) {
      (void)poster.post(UpdateInstalled{std::unexpected(std::move(fetched.error())), nullptr});
      return;
    }
    installed = install_update_keeping(quiet_runner, *fetched, job.program_path);
  }
  if (!installed) {
    (void)poster.post(UpdateInstalled{std::unexpected(std::move(installed.error())), nullptr});
    return;
  }
  (void)poster.post(UpdateInstalled{{}, std::move(*installed), std::make_shared<StartedFile>(std::move(*started_file))});
}

void run_update_watch(const EventPoster& poster, const JobTools& tools, const UpdateWatchJob& job) {
  tools.sleep(watch_first_pause);
  // An update under way (the user's "kuvo update", or this tray's own) holds its folder
  // and keeps it; a tray that waits to see whether its new version runs holds what it
  // kept.
  if (const auto data_folder = find_data_folder()) clear_update_leftovers(*data_folder);
  // An update cut off half-way is finished there too; when that put a new version of this
  // program in place, the user is told to start it.
  if (job.program_path && job.program_path->has_parent_path()) {
    const std::vector<std::string> placed = clear_install_leftovers(job.program_path->parent_path());
    if (std::ranges::find(placed, job.program_path->filename().native()) != placed.end()) {
      (void)poster.post(CutUpdateFinished{});
    }
  }
  tools.sleep(watch_second_pause);
  while (true) {
    const std::filesystem::path data_folder = find_data_folder().value_or(std::filesystem::path());
    if (!poster.post(UpdateLooked{look_for_update(quiet_runner, data_folder, tools.update_platform), false})) {
      return;
    }
    tools.sleep(watch_day);
  }
}

void run_new_version_check_job(const EventPoster& poster, const NewVersionCheckJob& job,
                               const JobTools& tools) {
  // Everything is settled before the event goes: once this program has it, it may end.
  const NewProgramWord word = job.started && job.started_file
                                  ? word_of_new_program(*job.started, *job.started_file, tools)
                                  : NewProgramWord::EndedFirst;
  if (word == NewProgramWord::Said) {
    if (job.kept) job.kept->drop();
    job.started_file->remove();
    (void)poster.post(NewVersionStarted{{}});
    return;
  }
  if (job.started) end_program(*job.started, tools);
  if (job.started_file) job.started_file->remove();
  (void)poster.post(
      NewVersionStarted{std::unexpected(put_back_sentence(job.kept.get(), what_the_new_version_did(word, tools)))});
}

JobOutputWriter::JobOutputWriter(EventPoster poster, std::string app_id)
    : poster_(std::move(poster)), app_id_(std::move(app_id)) {}

JobOutputWriter::int_type JobOutputWriter::overflow(int_type byte) {
  if (traits_type::eq_int_type(byte, traits_type::eof())) return traits_type::not_eof(byte);
  const char c = traits_type::to_char_type(byte);
  if (c == '\n') {
    end_line();
  } else {
    line_ += c;
  }
  return byte;
}

std::streamsize JobOutputWriter::xsputn(const char* bytes, std::streamsize count) {
  std::string_view rest(bytes, static_cast<std::size_t>(count));
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    line_.append(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    end_line();
    rest.remove_prefix(end + 1);
  }
  return count;
}

void JobOutputWriter::end_line() {
  std::string line(utf8::trim(utf8_lossy(line_)));
  line_.clear();
  if (!line.empty()) (void)poster_.post(Progress{app_id_, std::move(line)});
}

DiscardingWriter::int_type DiscardingWriter::overflow(int_type byte) {
  return traits_type::not_eof(byte);
}

std::streamsize DiscardingWriter::xsputn(const char*, std::streamsize count) { return count; }

}  // namespace kuvo::tray
