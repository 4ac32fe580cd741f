// Times `qr7430-flash station` with one port and with four, against simulated meters with a
// 32-block code section, and measures the station's processor time. Run by bench/station_bench.sh.
//
//   qr7430-station-bench FLASH_PROGRAM WORK_DIR [RUNS]
//
// Each round runs the station once with one port (--count 1) and once with four (--count 4, one
// meter on each), from start to exit. The line waits of a run (loader pauses, a pause of 300 ms
// after each block) are the same on every port, so four ports side by side should take hardly
// longer than one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "meter_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 32;
constexpr double kRatioGoal = 1.05;
constexpr double kCpuGoal = 0.02;

struct Round {
  double wallMs = 0;
  double cpuMs = 0;
  int status = -1;
  bool metersContent = true;
};

Round RunStation(const std::string& flash, const std::filesystem::path& work, int ports) {
  std::vector<std::unique_ptr<qr::sim::MeterSim>> meters;
  std::vector<std::future<bool>> runs;
  std::vector<std::string> argv = {flash, "station", "--crystal", "27M", "--lib", (work / "Lib").string(),
                                   "--count", std::to_string(ports)};
  for (int i = 0; i < ports; ++i) {
    qr::sim::MeterSimOptions opt;
    opt.crystal = "27M";
    opt.sections = "C";
    opt.expectLoader1 = (work / "Lib/Qr7430C/Pgm_27M.bin").string();
    opt.expectLoader2 = (work / "Lib/Qr7430C/Pgm_7430C.bin").string();
    meters.push_back(std::make_unique<qr::sim::MeterSim>(opt));
    qr::sim::MeterSim* meter = meters.back().get();
    runs.push_back(std::async(std::launch::async, [meter] { return meter->Run(); }));
    argv.insert(argv.end(), {"--port", meter->DevicePath()});
  }
  argv.push_back((work / "code.bin").string());

  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Round round;
  round.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  round.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  round.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (size_t i = 0; i < meters.size(); ++i) {
    round.metersContent = runs[i].get() && round.metersContent;
    for (const std::string& p : meters[i]->Problems()) std::fprintf(stderr, "meter %zu: %s\n", i + 1, p.c_str());
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FLASH_PROGRAM WORK_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string flash = argv[1];
  const std::filesystem::path work = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  qr::bench::WriteRunFiles(work, kBlocks);

  std::printf("qr7430-flash station, crystal 27M, one code section of %d blocks of 2048 bytes per meter\n",
              kBlocks);
  std::printf("wall: start to exit; CPU: the station's user and system time over its wall time\n\n");
  std::printf("%5s %14s %14s %10s %12s %12s\n", "round", "1 port ms", "4 ports ms", "ratio", "cpu 1 port",
              "cpu 4 ports");
  bool ok = true;
  double worstRatio = 0, worstCpu = 0;
  for (int i = 1; i <= rounds; ++i) {
    Round one = RunStation(flash, work, 1);
    Round four = RunStation(flash, work, 4);
    const double ratio = four.wallMs / one.wallMs;
    const double cpuOne = one.cpuMs / one.wallMs, cpuFour = four.cpuMs / four.wallMs;
    std::printf("%5d %14.1f %14.1f %10.4f %11.3f%% %11.3f%%\n", i, one.wallMs, four.wallMs, ratio, 100 * cpuOne,
                100 * cpuFour);
    ok = ok && one.status == 0 && four.status == 0 && one.metersContent && four.metersContent;
    worstRatio = std::max(worstRatio, ratio);
    worstCpu = std::max({worstCpu, cpuOne, cpuFour});
  }
  std::printf("\nfour ports / one port: %.4f at worst (goal: at most %.2f)\n", worstRatio, kRatioGoal);
  std::printf("station CPU time / wall time: %.3f%% at worst (goal: under %.0f%%)\n", 100 * worstCpu,
              100 * kCpuGoal);
  ok = ok && worstRatio <= kRatioGoal && worstCpu < kCpuGoal;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
