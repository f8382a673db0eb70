#pragma once
// The app commands that look after an app's containers and data: remove (one app, or
// everything), logs, model, backup and restore. Each is an arm of the command engine:
// it gets the host context and the whole command line (the command word first), writes
// what it has to say to host.output and returns success or one error sentence.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/host.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

// ---------------------------------------------------------------------------------------
// remove

// "remove": everything when the second word is exactly "--everything", else one app.
CommandResult remove_command(Host& host, std::span<const std::string> command_line);
// "remove <app>": the app's containers go, in any state; its data volumes, settings file
// and recipe stay, so a later start installs it again with the same data.
CommandResult remove_app(Host& host, std::span<const std::string> command_line);
// "remove --everything [--yes]": without "--yes" only counts what would go. With it,
// holds every app's lock to the end, forgets every app's running marker and the starts
// and backups under way, and removes every app's containers, data volumes, images and
// networks, and the data folder when it is the one found through HOME (named ".vorlet"):
// when that name is a link, the folder it leads to and then the link (refused, with
// nothing removed, when that folder holds the link itself).
CommandResult remove_everything(Host& host, std::span<const std::string> command_line);

// Whether remove --everything deletes this data folder: only when its last component is
// ".vorlet" (a trailing separator is passed over).
bool data_folder_is_removable(const std::filesystem::path& data_folder);

// ---------------------------------------------------------------------------------------
// logs and model

// "logs <app> [helper]": the last 200 lines of the app's container, or of one helper's.
CommandResult show_logs(Host& host, std::span<const std::string> command_line);

// The model fetched when none is named.
inline constexpr std::string_view default_model = "llama3.2:3b";
// 1 to 100 bytes of ASCII letters, digits and ". _ : / -".
bool check_model_name(std::string_view name);
// "model [name]": starts the ollama app when it is not ready and has it fetch the model.
CommandResult fetch_model(Host& host, std::span<const std::string> command_line);

// ---------------------------------------------------------------------------------------
// backup and restore (Podman only: Docker cannot export a volume to a file)

// The named volumes the app's services mount: the app service's first, then each
// helper's in the recipe's helper order; each name once.
std::vector<std::string> app_data_volumes(const Recipe& recipe);

// The first name of `remaining` that the runtime holds as a volume (volume_is_present), or
// none; `remaining` moves on past the name returned, so calling again gives the next one.
std::optional<std::string> check_volume_exists(std::span<const std::string>& remaining,
                                               const ProgramRunner& runner, std::string_view program);

// The UTC time given as seconds since the Unix epoch, as "YYYY-MM-DD-HHMM" (a time
// before the epoch counts as the epoch).
std::string backup_stamp(std::int64_t seconds_since_epoch);
// "Veltmar AI Kuvo backups" beside the data folder; none when the data folder has no
// parent.
std::optional<std::filesystem::path> default_backups_folder(const std::filesystem::path& data_folder);

// "backup <app> [folder]": one "<volume>.tar" per existing data volume, a copy of the
// settings file and, last, the list of the volumes copied ("volumes.txt"), in
// "<id>-<stamp>" inside the folder. The backup is built in a hidden folder beside that
// one and renamed into place once it is whole and on the disk, so a backup that fails or
// is killed leaves no folder of that name; a name that is taken (a backup of the same
// minute) gets "-2", "-3", ... instead, and a finished backup is never changed. Hidden
// folders of killed backups of the app in the folder are removed. A running app is
// stopped for the copy and started again afterwards, unless a stop or a removal of the
// app came meanwhile; a start of the app is refused during the copy, and the backup is
// refused while the app is starting, restored or backed up already, or was not fully
// restored.
// SIGINT, SIGTERM and SIGHUP are held back in the calling thread meanwhile: one that
// arrives ends the copy, the unfinished copy is removed and the app started again, and
// the backup returns that it was interrupted. The signal stays held in the thread until
// let_held_interruptions_through.
CommandResult back_up_app(Host& host, std::span<const std::string> command_line);
// Lets through the signal that interrupted a backup in this thread, once the caller has
// written the backup's sentence: it then ends the command line, as it would have at once.
// Nothing happens when none is held.
void let_held_interruptions_through();
// "restore <app> <folder>": the volumes and settings of a whole backup folder back into an
// app that has no container and no data volume; a volume that the backup holds no copy
// of (it did not exist when the backup was made) is left for the next start to make. A
// folder that is not whole (cut off while it was made, or missing a copy its list names)
// is refused. The folder and its files are read without following links, and only regular
// files are taken. Under the app's lock and with a token of its own, as a start: a start
// during the restore is refused, and a stop or a removal ends it. The restore leaves a
// mark before it writes, which no start passes until a restore has ended whole; a restore
// run again after one was cut short clears what that one left. The volumes put back are
// flushed to the disk. The app is left stopped.
CommandResult restore_app(Host& host, std::span<const std::string> command_line);

}  // namespace kuvo
