// Times `qr7430-flash station` with one port and with many (24 by default, as a production
// programmer drives), against simulated meters with a 32-block code section, and measures the
// station's processor time and its memory. Run by bench/station_bench.sh.
//
//   qr7430-station-bench FLASH_PROGRAM WORK_DIR [RUNS] [PORTS]
//
// Each round runs the station once with one port (--count 1) and once with PORTS (--count PORTS,
// one meter on each), from start to exit, writing its record. The line waits of a run (loader
// pauses, a pause of 300 ms after each block) are the same on every port, so many ports side by
// side should take hardly longer than one.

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
constexpr double kCpuGoal = 0.05;

struct Round {
  double wallMs = 0;
  double cpuMs = 0;
  double maxRssMiB = 0;
  int status = -1;
  bool metersContent = true;
};

Round RunStation(const std::string& flash, const std::filesystem::path& work, int ports) {
  std::vector<std::unique_ptr<qr::sim::MeterSim>> meters;
  std::vector<std::future<bool>> runs;
  std::vector<std::string> argv = {flash, "station", "--crystal", "27M", "--lib", (work / "Lib").string(),
                                   "--count", std::to_string(ports), "--record", (work / "record.jsonl").string()};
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
  round.maxRssMiB = usage.ru_maxrss / 1024.0;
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
  const int many = argc > 4 ? std::max(2, std::atoi(argv[4])) : 24;
  qr::bench::WriteRunFiles(work, kBlocks);

  std::printf("qr7430-flash station, crystal 27M, one code section of %d blocks of 2048 bytes per meter\n",
              kBlocks);
  std::printf("wall: start to exit; CPU: the station's user and system time over its wall time;\n"
              "memory: the station's largest resident set\n\n");
  const std::string manyPorts = std::to_string(many) + " ports";
  std::printf("%5s %12s %12s %8s %11s %11s %10s %10s\n", "round", "1 port ms", (manyPorts + " ms").c_str(), "ratio",
              "cpu 1 port", ("cpu " + manyPorts).c_str(), "MiB 1", ("MiB " + std::to_string(many)).c_str());
  bool ok = true;
  double worstRatio = 0, worstCpu = 0, mostMiB = 0;
  for (int i = 1; i <= rounds; ++i) {
    Round one = RunStation(flash, work, 1);
    Round all = RunStation(flash, work, many);
    const double ratio = all.wallMs / one.wallMs;
    const double cpuOne = one.cpuMs / one.wallMs, cpuAll = all.cpuMs / all.wallMs;
    std::printf("%5d %12.1f %12.1f %8.4f %10.3f%% %10.3f%% %10.1f %10.1f\n", i, one.wallMs, all.wallMs, ratio,
                100 * cpuOne, 100 * cpuAll, one.maxRssMiB, all.maxRssMiB);
    ok = ok && one.status == 0 && all.status == 0 && one.metersContent && all.metersContent;
    worstRatio = std::max(worstRatio, ratio);
    worstCpu = std::max({worstCpu, cpuOne, cpuAll});
    mostMiB = std::max(mostMiB, all.maxRssMiB);
  }
  std::printf("\n%d ports / one port: %.4f at worst (goal: at most %.2f)\n", many, worstRatio, kRatioGoal);
  std::printf("station CPU time / wall time: %.3f%% at worst (goal: under %.0f%%)\n", 100 * worstCpu,
              100 * kCpuGoal);
  std::printf("station memory with %d ports: %.1f MiB at most\n", many, mostMiB);
  ok = ok && worstRatio <= kRatioGoal && worstCpu < kCpuGoal;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
