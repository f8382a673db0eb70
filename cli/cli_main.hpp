#pragma once
// The start-up of the command-line program.

namespace kuvo {

// Opens any of standard input, output and error that is closed on the null device, so
// that no file this process opens later takes their place, and ignores the broken-pipe
// signal, so that writing to a closed output fails (and is ignored) instead of ending
// the process. Runs before anything else.
void prepare_process();

// Runs the one command of this process: finds the data folder, loads the recipes (each
// refused recipe file told on standard error), runs the command named by the arguments
// after the program's path and returns the exit status, 0 or 1.
int cli_main(int argc, char** argv);

}  // namespace kuvo
