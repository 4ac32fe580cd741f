// Times `qr7430-flash image` on a large S-record file against objcopy and srec_cat doing the same
// conversion, reports our peak memory, and times the clear job. Run by bench/image_bench.sh.
//
//   qr7430-image-bench FLASH_PROGRAM LIB_DIR SRECORD_FILE OUT_DIR [RUNS]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/flash_image.h"
#include "platform/messages.h"
#include "worker/shared_state.h"
#include "worker/ui_thread.h"
#include "worker/worker_link.h"

// Runs each converter as a child process, round after round, then times the clear job inside this
// process. RunOnce measures one child, and main gathers the results per tool and compares medians.
// The clear job is timed twice: as a direct call to the engine, and as a job posted to a worker
// thread and waited for, with QuietWindow in the window's place. The exit code is 0 when the goals
// are met, 1 when one is missed or a tool cannot be started, and 2 when arguments are missing.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms;
  long peakKiB;
  int status;
};

Run RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer; its other entries point into argv's strings,
  // which outlive the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes nowhere, so a slow terminal cannot add to a tool's time.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // Reaps the child and returns the usage of this child alone, so one tool's peak cannot hide in
  // another's. Linux gives ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  // A child ended by a signal has no exit code and counts as -1.
  return {ms, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Sorts its own copy, so the caller's samples keep their order. With 21 samples it takes the 11th
// smallest; with 200, the 101st. The samples must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class QuietWindow : public qr::IMainWindow {
 public:
  void PostMessage(uint32_t, uintptr_t, uintptr_t, std::string) override {}
  void MessageBox(const std::string& text, const std::string&, qr::BoxIcon) override {
    std::fprintf(stderr, "box: %s\n", text.c_str());
  }
  std::string CrystalText() override { return "27M"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FLASH_PROGRAM LIB_DIR SRECORD_FILE OUT_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string flash = argv[1], lib = argv[2], srec = argv[3], out = argv[4];
  const int runs = argc > 5 ? std::atoi(argv[5]) : 21;

  struct Tool {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> times;
    long peakKiB = 0;
    int status = 0;
  };
  // The order matters: the goals below read entry 0 as our program and entry 1 as objcopy.
  std::vector<Tool> tools = {
      {"qr7430-flash image", {flash, "image", "--lib", lib, "-o", out + "/qr7430.bin", srec}, {}},
      {"objcopy -I srec -O binary", {"objcopy", "-I", "srec", "-O", "binary", srec, out + "/objcopy.bin"}, {}},
      {"srec_cat -binary", {"srec_cat", srec, "-o", out + "/srec_cat.bin", "-binary"}, {}},
  };
  // Interleaved, so that a busy moment of the machine falls on all of them alike.
  for (int i = 0; i < runs; ++i) {
    for (Tool& t : tools) {
      Run r = RunOnce(t.argv);
      t.times.push_back(r.ms);
      // The peak is the highest of all runs, while the times are judged by their median.
      t.peakKiB = std::max(t.peakKiB, r.peakKiB);
      t.status = r.status;
    }
  }
  const double ours = Median(tools[0].times), objcopy = Median(tools[1].times);
  std::printf("%-28s %10s %10s %12s %6s\n", "", "median ms", "ratio", "peak KiB", "exit");
  for (const Tool& t : tools)
    std::printf("%-28s %10.2f %10.2f %12ld %6d\n", t.name, Median(t.times), Median(t.times) / objcopy, t.peakKiB,
                t.status);
  std::printf("\nqr7430-flash / objcopy time: %.2f (goal: at most 0.80)\n", ours / objcopy);
  std::printf("qr7430-flash peak memory:    %.2f MiB (goal: under 8 MiB)\n", tools[0].peakKiB / 1024.0);

  // The clear job: in the engine, and as the window sees it, from the post to g_bBusy back at 0.
  QuietWindow window;
  qr::CFlashImage image(window);
  std::vector<double> clear;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    image.ClearImage();
    clear.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Declared before the worker and the link built on it, so it is destroyed after both.
  qr::SharedState app;
  app.m_folders = qr::ProgramFolders::InOneFolder(lib);
  qr::CUIThread worker(app, window);
  worker.CreateThread();
  qr::WorkerLink link(app, {}, {.postPauseMs = 0});
  std::vector<double> job;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    link.PostImageJob(qr::WM_CLEAR_IMAGE);
    link.WaitWhileBusy();
    job.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("clear job: %.0f us in the engine, %.0f us from post to done (goal: under 1 ms)\n", Median(clear),
              Median(job));
  // Only our program and objcopy count here; srec_cat is just printed. If objcopy takes 50 ms,
  // ours may take 40 ms at most. The job's median is in microseconds, so 1000 is the 1 ms goal.
  bool ok = tools[0].status == 0 && ours <= 0.8 * objcopy && tools[0].peakKiB < 8 * 1024 && Median(job) < 1000;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
