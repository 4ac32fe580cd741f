// Times `qr7430-flash update` against the simulated meter with a 64-block code section, and
// measures the updater's processor time; each run is made twice, without and with a trace
// (--trace), whose writing must not disturb the pacing. Run by bench/update_bench.sh.
//
//   qr7430-update-bench FLASH_PROGRAM WORK_DIR [RUNS]
//
// The section phase runs from the first to the last progress post of the section. The section
// goes as 64 blocks of 2,048 bytes and a last write of nothing, each followed by its post and a
// pause of 300 ms, so the phase spans exactly 64 pauses: 19.2 s of pauses, and whatever the writes,
// the posts and the oversleeping of the pauses add. Posts are timed as their progress lines arrive
// through a pipe, one line each.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench_files.h"
#include "meter_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 64;
constexpr double kPauseMs = 300;
constexpr double kPhaseGoal = 1.005;
constexpr double kCpuGoal = 0.02;

struct Run {
  std::vector<double> sectionPostsMs;  // times of the section's progress lines
  double wallMs = 0;
  double cpuMs = 0;
  int status = -1;
  bool meterContent = false;
};

Run RunOnce(const std::string& flash, const std::filesystem::path& work, bool traced) {
  qr::sim::MeterSimOptions opt;
  opt.crystal = "27M";
  opt.sections = "C";
  opt.timeoutMs = 60000;
  opt.expectLoader1 = (work / "Lib/Qr7430C/Pgm_27M.bin").string();
  opt.expectLoader2 = (work / "Lib/Qr7430C/Pgm_7430C.bin").string();
  qr::sim::MeterSim meter(opt);
  auto meterRun = std::async(std::launch::async, [&] { return meter.Run(); });

  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  std::vector<std::string> argv = {flash, "update", "--port", meter.DevicePath(), "--crystal", "27M", "--lib",
                                   (work / "Lib").string(), (work / "code.bin").string()};
  if (traced) argv.insert(argv.end() - 1, {"--trace", (work / "run.trace").string()});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);

  Run run;
  enum { Before, InSection, After } phase = Before;
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
    const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    pending.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string line = pending.substr(0, eol);
      if (line == "3.Loading update data....") phase = InSection;
      else if (line == "4.Programing flash....") phase = After;
      else if (phase == InSection && line.rfind("Progress: ", 0) == 0) run.sectionPostsMs.push_back(at);
    }
  }
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.meterContent = meterRun.get();
  for (const std::string& p : meter.Problems()) std::fprintf(stderr, "meter: %s\n", p.c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FLASH_PROGRAM WORK_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string flash = argv[1];
  const std::filesystem::path work = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  qr::bench::WriteRunFiles(work, kBlocks);

  std::printf("qr7430-flash update, crystal 27M, one code section of %d blocks of 2048 bytes\n", kBlocks);
  std::printf("section phase: from the first to the last progress post of the section (%d posts,\n"
              "exactly %d pauses of %.0f ms between them); CPU: the updater's user and system time\n"
              "over its wall time, start to exit\n\n",
              kBlocks + 1, kBlocks, kPauseMs);
  std::printf("%4s %6s %14s %12s %12s %10s %10s %6s\n", "run", "trace", "section ms", "ratio", "wall ms", "cpu ms",
              "cpu %", "exit");
  bool ok = true;
  double worstRatio = 0, worstCpu = 0;
  double phaseMs[2] = {0, 0};  // summed, without and with the trace
  for (int i = 1; i <= 2 * runs; ++i) {
    const bool traced = i % 2 == 0;
    Run r = RunOnce(flash, work, traced);
    const bool complete = r.sectionPostsMs.size() == kBlocks + 1u;
    const double phase = complete ? r.sectionPostsMs.back() - r.sectionPostsMs.front() : 0;
    const double ratio = phase / (kBlocks * kPauseMs), cpu = r.cpuMs / r.wallMs;
    std::printf("%4d %6s %14.1f %12.5f %12.1f %10.1f %9.3f%% %6d\n", (i + 1) / 2, traced ? "yes" : "no", phase, ratio,
                r.wallMs, r.cpuMs, 100 * cpu, r.status);
    phaseMs[traced] += phase;
    if (!complete)
      std::printf("     %zu section progress posts instead of %d\n", r.sectionPostsMs.size(), kBlocks + 1);
    ok = ok && complete && r.status == 0 && r.meterContent;
    worstRatio = std::max(worstRatio, ratio);
    worstCpu = std::max(worstCpu, cpu);
  }
  std::printf("\nsection phase / (%d x %.0f ms): %.5f at worst (goal: at most %.3f)\n", kBlocks, kPauseMs, worstRatio,
              kPhaseGoal);
  std::printf("updater CPU time / wall time: %.3f%% at worst (goal: under %.0f%%)\n", 100 * worstCpu, 100 * kCpuGoal);
  std::printf("section phase with a trace - without: %+.1f ms a run on average (%.0f KiB of trace)\n",
              (phaseMs[1] - phaseMs[0]) / runs, std::filesystem::file_size(work / "run.trace") / 1024.0);
  ok = ok && worstRatio <= kPhaseGoal && worstCpu < kCpuGoal;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
