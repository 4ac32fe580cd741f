// Times `qr7430-flash station` with one port and with many (24 by default, as a production
// programmer drives), against simulated meters with a 32-block code section, and measures the
// station's processor time and its memory. Run by bench/station_bench.sh.
//
//   qr7430-station-bench FLASH_PROGRAM WORK_DIR [RUNS] [PORTS]
//
// Each round runs the station once with one port (--count 1), once with PORTS (--count PORTS,
// one meter on each), and once more with PORTS and its live page (--serve) open in 5 pages, each
// of which loads / and then follows /events to the end; from start to exit, writing its record.
// The line waits of a run (loader pauses, a pause of 300 ms after each block) are the same on every
// port, so many ports side by side, pages or not, should take hardly longer than one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "meter_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 32;
constexpr double kRatioGoal = 1.05;
constexpr double kCpuGoal = 0.05;
constexpr int kPages = 5;

struct Round {
  double wallMs = 0;
  double cpuMs = 0;
  double maxRssMiB = 0;
  int status = -1;
  bool metersContent = true;
  uint64_t pageBytes = 0;  // what the pages received, all told
};

// One request on a connection of its own, read to its end (the station's, for /events); the
// bytes received.
uint64_t Fetch(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      char buffer[16384];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got += static_cast<uint64_t>(n);
    }
  }
  close(fd);
  return got;
}

// The pages: each loads the page, then follows /events until the station ends it.
std::vector<std::future<uint64_t>> OpenPages(int stationOut) {
  // The station's first line with the page's address (its board goes to standard output).
  std::string text;
  char c;
  while (read(stationOut, &c, 1) == 1) {
    text += c;
    const size_t at = text.find("The live page: http://127.0.0.1:");
    if (c == '\n' && at != std::string::npos) break;
  }
  const size_t at = text.find("127.0.0.1:");
  const int port = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 10);
  // The rest of the board is read away, so that the station never waits on a full pipe.
  std::thread([stationOut] {
    char buffer[4096];
    while (read(stationOut, buffer, sizeof buffer) > 0) {
    }
    close(stationOut);
  }).detach();
  std::vector<std::future<uint64_t>> pages;
  for (int i = 0; i < kPages; ++i)
    pages.push_back(std::async(std::launch::async, [port] { return Fetch(port, "/") + Fetch(port, "/events"); }));
  return pages;
}

Round RunStation(const std::string& flash, const std::filesystem::path& work, int ports, bool pages = false) {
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

  if (pages) argv.insert(argv.begin() + 2, {"--serve", "127.0.0.1:0"});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out[2] = {-1, -1};
  if (pages) {
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::vector<std::future<uint64_t>> pageReads;
  if (pages) {
    close(out[1]);
    pageReads = OpenPages(out[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Round round;
  round.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  round.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  round.maxRssMiB = usage.ru_maxrss / 1024.0;
  round.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto& page : pageReads) round.pageBytes += page.get();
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
  std::printf("%5s %10s %12s %8s %14s %8s %10s %10s %10s %8s %10s\n", "round", "1 port ms", (manyPorts + " ms").c_str(),
              "ratio", "+5 pages ms", "ratio", "cpu 1", ("cpu " + std::to_string(many)).c_str(), "cpu pages", "MiB",
              "page KiB");
  bool ok = true;
  double worstRatio = 0, worstCpu = 0, mostMiB = 0;
  for (int i = 1; i <= rounds; ++i) {
    Round one = RunStation(flash, work, 1);
    Round all = RunStation(flash, work, many);
    Round seen = RunStation(flash, work, many, true);
    const double ratio = all.wallMs / one.wallMs, seenRatio = seen.wallMs / one.wallMs;
    const double cpuOne = one.cpuMs / one.wallMs, cpuAll = all.cpuMs / all.wallMs, cpuSeen = seen.cpuMs / seen.wallMs;
    std::printf("%5d %10.1f %12.1f %8.4f %14.1f %8.4f %9.3f%% %9.3f%% %9.3f%% %8.1f %10.1f\n", i, one.wallMs,
                all.wallMs, ratio, seen.wallMs, seenRatio, 100 * cpuOne, 100 * cpuAll, 100 * cpuSeen,
                std::max(all.maxRssMiB, seen.maxRssMiB), seen.pageBytes / 1024.0);
    ok = ok && one.status == 0 && all.status == 0 && seen.status == 0 && one.metersContent && all.metersContent &&
         seen.metersContent && seen.pageBytes > 0;
    worstRatio = std::max({worstRatio, ratio, seenRatio});
    worstCpu = std::max({worstCpu, cpuOne, cpuAll, cpuSeen});
    mostMiB = std::max({mostMiB, all.maxRssMiB, seen.maxRssMiB});
  }
  std::printf("\n%d ports / one port, with and without %d pages open: %.4f at worst (goal: at most %.2f)\n", many,
              kPages, worstRatio, kRatioGoal);
  std::printf("station CPU time / wall time: %.3f%% at worst (goal: under %.0f%%)\n", 100 * worstCpu,
              100 * kCpuGoal);
  std::printf("station memory with %d ports: %.1f MiB at most\n", many, mostMiB);
  ok = ok && worstRatio <= kRatioGoal && worstCpu < kCpuGoal;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
