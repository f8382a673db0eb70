#pragma once
// A diagnostic trace of what the shell does, for the end-to-end tests and the benchmark:
// with KUVO_TRAY_TRACE naming a file, each step (the menu as shown, the timer, the window,
// page messages, and how long each event, and each step of opening the window, held the
// main thread: "event <kind> <microseconds>", the steps as "OpenWindow.<step>"; and any
// event that Qt delivered, painting and the web engine's own tasks too, that held it for
// 8 ms or more: "held <type>@<receiver> <microseconds>") is appended to it as one line
// "<monotonic microseconds> <process id> <word> <details>". Without it nothing is written
// and nothing is measured.
#include <string_view>

namespace kuvo::tray::qt {

// Opens the file named by KUVO_TRAY_TRACE, if any; call once at start-up.
void open_trace();
bool tracing();
// Appends one line; line feeds and carriage returns in the details become "\n" and "\r".
void trace(std::string_view word, std::string_view details = {});

}  // namespace kuvo::tray::qt
