#pragma once
// The tray's background jobs: everything that can take longer than a moment runs on a
// detached thread of its own, with copies of what it needs, and ends by posting one event
// (the update watch posts once a day until a post fails). No job is ever joined or
// cancelled; the main thread never waits for one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <variant>

#include "kuvo/host.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/events.hpp"
#include "kuvo/tray/shell.hpp"
#include "kuvo/update.hpp"

namespace kuvo::tray {

// The error of every job that needs the data folder when there is none.
inline constexpr std::string_view no_home_sentence = "No home directory was found.";

// The recipe list of the tray. Shared and never changed, so that a job keeps the list it
// was started with alive while the tray moves on to a newer one.
using SharedRecipes = std::shared_ptr<const RecipeList>;

// ---------------------------------------------------------------------------------------
// What each job is started with.

struct StateReadJob {
  SharedRecipes recipes;
};
struct ResumeJob {
  SharedRecipes recipes;
};
// verb: "open", "stop", "remove", "model" or "backup".
struct AppActionJob {
  std::string verb;
  std::string app_id;
  SharedRecipes recipes;
};
struct ShelvesJob {
  SharedRecipes recipes;
  std::optional<ShelfChange> change;
};
struct UpdateLookJob {};
struct UpdateInstallJob {
  UpdateEntry entry;
  // The programs beside this path are replaced; none: the folder is not known.
  std::optional<std::filesystem::path> program_path;
};
struct UpdateWatchJob {
  // This program's file: what installs left beside it is cleared too (none: not known).
  std::optional<std::filesystem::path> program_path;
};
// After an update, once the new version's program was started in place of this one.
struct NewVersionCheckJob {
  // The new program; none when it could not be started.
  std::optional<RunningProgram> started;
  // The programs the install replaced (none: nothing was kept).
  std::shared_ptr<KeptPrograms> kept;
  // The file in which the new program says that it runs.
  std::shared_ptr<StartedFile> started_file;
};

using Job = std::variant<StateReadJob, ResumeJob, AppActionJob, ShelvesJob, UpdateLookJob,
                         UpdateInstallJob, UpdateWatchJob, NewVersionCheckJob>;

// How the tray starts a job; the real one spawns it (job_spawner), a test records it.
using JobStarter = std::function<void(Job)>;

// The operations a job's host context gets: the same as the command-line program's, and
// this build's words. `sleep` also paces the update watch. `probe` is called from several
// threads at once: by jobs that run side by side, and by the state read, which asks its
// apps side by side.
struct JobTools {
  ProbeFn probe;
  SleepFn sleep;
  FillRandomFn fill_random;
  OpenFn open_in_browser;
  std::string os_word;
  std::string update_platform;
  // How long a new version's program has to say that it runs.
  std::chrono::milliseconds new_version_wait = std::chrono::seconds(20);
};

// The probe, sleep, random bytes and opener of the command-line program, this build's
// operating-system and update-platform words, and the 20 s a new version's program has to
// say that it runs (KUVO_TRAY_NEW_VERSION_WAIT, a number of seconds up to 20, shortens it
// for the tests).
JobTools default_job_tools();

// Runs the job on the calling thread until it has posted its event.
void run_job(const Job& job, const EventPoster& poster, const JobTools& tools);

// Starts each job on a new thread and detaches it at once. When no thread can be made,
// the job's own event is posted with the reason, so that nothing waits for it forever.
JobStarter job_spawner(EventPoster poster, JobTools tools);

// The jobs one by one (run_job picks the right one).
void run_state_read_job(const EventPoster& poster, const SharedRecipes& recipes,
                        const JobTools& tools);
void run_resume_job(const EventPoster& poster, const SharedRecipes& recipes, const JobTools& tools);
void run_app_action_job(const EventPoster& poster, const AppActionJob& job, const JobTools& tools);
void run_shelves_job(const EventPoster& poster, const ShelvesJob& job);
void run_update_look_job(const EventPoster& poster, const JobTools& tools);
void run_update_install_job(const EventPoster& poster, const UpdateInstallJob& job);
// Sleeps 5 s, clears from the data folder's "update" folder what no running update uses
// and from this program's folder what no install holds, after finishing an install that
// was cut off half-way there (see clear_install_leftovers; CutUpdateFinished is posted
// when that put a new version of this program in place), sleeps 25 s, then looks for a
// newer version and posts what it found once a day until a post fails.
void run_update_watch(const EventPoster& poster, const JobTools& tools, const UpdateWatchJob& job = {});
// Waits for the new program to say that it runs, looking every 100 ms for at most the
// tools' wait: once it has, the kept programs go. When it ends first, or has not said so
// in time, it is ended (SIGTERM, then SIGKILL 2 s on) and the kept programs are put back.
// Posts NewVersionStarted, whose sentence tells which of the two it was.
void run_new_version_check_job(const EventPoster& poster, const NewVersionCheckJob& job,
                               const JobTools& tools);

// How often the new program's word is looked for, and how long it has to end once asked.
inline constexpr std::chrono::milliseconds new_version_look_every{100};
inline constexpr std::chrono::seconds new_version_end_grace{2};

// The output of one app action: every complete line, read as UTF-8 (invalid sequences
// replaced) and trimmed, is posted as Progress while the command runs; blank lines post
// nothing, and bytes after the last line feed are dropped.
class JobOutputWriter : public std::streambuf {
 public:
  JobOutputWriter(EventPoster poster, std::string app_id);

 protected:
  int_type overflow(int_type byte) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;

 private:
  void end_line();

  EventPoster poster_;
  std::string app_id_;
  std::string line_;
};

// Accepts every byte and keeps none: the output of the state read and the resume.
class DiscardingWriter : public std::streambuf {
 protected:
  int_type overflow(int_type byte) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
};

}  // namespace kuvo::tray
