// How much the program runner adds to starting a program and learning that it ended,
// against a bare posix_spawn and waitpid of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "kuvo/runner.hpp"

extern char** environ;

namespace {

const char* const program = "/bin/true";

void plain_spawn_and_wait() {
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
}

void runner_run() {
  static const kuvo::ProgramRunner runner{};
  auto result = runner.run_program(program, {}, 10);
  if (!result || !result->exited_normally || result->code != 0) std::abort();
  benchmark::DoNotOptimize(result);
}

void BM_PlainSpawnWait(benchmark::State& state) {
  for (auto _ : state) plain_spawn_and_wait();
}
BENCHMARK(BM_PlainSpawnWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunProgram(benchmark::State& state) {
  for (auto _ : state) runner_run();
}
BENCHMARK(BM_RunProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both in turns within one run, so that the machine's load falls on both alike.
void BM_RunProgramVsPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{};
  Clock::duration runner{};
  for (auto _ : state) {
    const auto start = Clock::now();
    plain_spawn_and_wait();
    const auto middle = Clock::now();
    runner_run();
    runner += Clock::now() - middle;
    plain += middle - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double plain_us = std::chrono::duration<double, std::micro>(plain).count() / n;
  const double runner_us = std::chrono::duration<double, std::micro>(runner).count() / n;
  state.counters["plain_us"] = plain_us;
  state.counters["runner_us"] = runner_us;
  state.counters["extra_us"] = runner_us - plain_us;
  state.counters["ratio"] = runner_us / plain_us;
}
BENCHMARK(BM_RunProgramVsPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
