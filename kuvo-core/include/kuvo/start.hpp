#pragma once
// Bringing one app from whatever state it is in to running and answering: its settings
// file with fresh secrets, a look at the free disk space before the first download, each
// container left, started, replaced or installed, the networks, the image, and the wait
// until the app answers over HTTP.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {

struct Host;

// Starts the apps the recipe uses (those not ready yet, when its starts-used flag is set;
// their own used apps are not started), then the app itself. The port it answers on, or
// the sentence that says why not.
std::expected<std::uint16_t, std::string> start_app_with_uses(const Host& host,
                                                              const RuntimeChoice& runtime,
                                                              const Recipe& recipe);

// Starts the app alone and waits until it answers; leaves its running marker. Each change
// of a container is decided on the container list read right before it, under the app's
// lock, so that two starts at once end with one set of containers. A stop or a removal of
// the app while it starts ends the start: it then changes none of the app's containers
// any more and leaves no marker. The marker is left only when every container runs. A
// start is refused while a backup of the app copies its data.
std::expected<std::uint16_t, std::string> start_app(const Host& host, const RuntimeChoice& runtime,
                                                    const Recipe& recipe);

// The settings text with the first line "NAME=..." replaced by "NAME=value", or that line
// appended when there is none. Every line of the result ends with a line feed.
std::string set_setting(std::string_view settings, std::string_view name, std::string_view value);

// length random bytes from the host, each as two lower-case hexadecimal digits; the
// system's error text when no random bytes could be had.
std::expected<std::string, std::string> make_secret(const Host& host, std::size_t length);

// Writes the settings text so that no reader ever sees half of it and the file is never
// lost: a new file with permissions 0600 beside it, renamed over it. Creates the folder.
// The error is the system's text.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     std::string_view text);

// Runs "<program> run ..." with the secret pairs in the runtime program's environment,
// its errors on the terminal and no time-out. The error names the container by label.
std::expected<void, std::string> run_app_container(const ProgramRunner& runner,
                                                   const RuntimeKind& runtime,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<EnvPair>& secret_environment,
                                                   std::string_view label);

// Refuses a first download when the data folder's disk has less than disk-mb + 2 GB free.
// Space that cannot be measured never refuses.
std::expected<void, std::string> check_free_disk(const Host& host, const Recipe& recipe);

// Probes the app until it answers (at most 120 tries, 2 s apart), checking every fifth
// try that its containers still run, and after each try that goes unanswered that the
// start is still wanted (when still_wanted is given): once a stop or a removal overtook
// the start, the wait ends with the sentence that says so. The port once it answers; the
// caller leaves the running marker and writes the ready line.
std::expected<std::uint16_t, std::string> wait_until_answers(const Host& host,
                                                             const RuntimeKind& runtime,
                                                             const Recipe& recipe,
                                                             std::uint16_t port,
                                                             const std::function<bool()>& still_wanted = {});

// megabytes / 1024 with one digit after the point, then " GB" (200 gives "0.2 GB").
std::string gigabytes_text(std::uint64_t megabytes);
// Below 1 GiB whole megabytes ("{} MB", rounded down), from there gigabytes_text.
std::string size_text(std::uint64_t bytes);
// The part of an image address before its first "/", or the whole address.
std::string image_registry(std::string_view image);

}  // namespace kuvo
