/*
 * Prepares the standard descriptors and signals, then returns the command's exit status.
 */
#include "cli_main.hpp"

int main(int argc, char** argv) {
  kuvo::prepare_process();
  return kuvo::cli_main(argc, argv);
}
