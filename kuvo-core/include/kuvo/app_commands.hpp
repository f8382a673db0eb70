#pragma once
// The everyday commands that bring apps up and down: start, open, stop and resume. Each
// is one arm of the command engine: the host context and the whole command line in,
// success or one error sentence out; what it has to say goes to host.output.
#include <span>
#include <string>

#include "kuvo/kuvo.hpp"

namespace kuvo {

// "start <app>" (also "install"): prepares the runtime and starts the app with the apps
// it uses; the start sequence says everything on the way.
CommandResult start_command(Host& host, std::span<const std::string> command_line);

// "open <app>": starts the app unless it is ready, then opens its address in the browser
// and writes "Opened <address>".
CommandResult open_app(Host& host, std::span<const std::string> command_line);

// "stop <app>" or "stop --all": forgets that the app (or every app) should be running and
// stops its running containers; a start or a backup of it under way changes nothing
// more. Nothing is started, not even Podman's machine.
CommandResult stop_app(Host& host, std::span<const std::string> command_line);

// "resume": starts again every app whose running marker is still there and that is not
// ready. Each app's marker is looked at again under its lock right before it is resumed:
// an app stopped or removed meanwhile is left alone. An app that fails is reported and
// the others still come back.
CommandResult resume_apps(Host& host, std::span<const std::string> command_line);

}  // namespace kuvo
