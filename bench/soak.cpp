// A soak of many updates in one process, as the window lives through a day's work: the worker and
// the window's sequences against a simulated meter, a new meter for each update, with faults at
// random steps (silence, a pulled line, the user's Cancel, a doubled reply). Prints the open
// descriptors, threads and resident memory at the start, after the first update and at the end,
// and checks every update: a clean run done and byte-exact, every fault reported once. Run by
// bench/soak.sh.
//
//   qr7430-soak WORK_DIR [UPDATES] [SEED]

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "frontend/log_view.h"
#include "frontend/window_sequences.h"
#include "meter_sim.h"
#include "platform/main_window.h"
#include "platform/messages.h"
#include "platform/pause.h"
#include "worker/ui_thread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window: counts what the worker reports and wakes the soak on every report.
class SoakWindow : public qr::IMainWindow, public qr::ILogView {
 public:
  explicit SoakWindow(qr::SharedState& app) : m_app(app) {}

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string) override {
    std::lock_guard lock(m_mutex);
    if (message == qr::WM_RX_TEXT) {
      m_app.g_comBuffer.Zero();  // the batch taken, the buffer handed back
      m_receivedBytes += wParam;
    }
    if (message == qr::WM_WORKER_STATUS && wParam == qr::STATUS_DONE) ++m_done;
    if (message == qr::WM_WORKER_STATUS && wParam == qr::STATUS_PORT) m_portStatus = static_cast<int>(lParam);
    if (message == qr::WM_WORKER_STATUS && wParam == qr::STATUS_PROGRESS) m_progress = lParam;
    m_lastEvent = Clock::now();
    m_changed.notify_all();
  }
  void MessageBox(const std::string& text, const std::string&, qr::BoxIcon) override {
    std::lock_guard lock(m_mutex);
    m_boxes.push_back(text.substr(0, text.find('\n')));
    m_lastEvent = Clock::now();
    m_changed.notify_all();
  }
  std::string CrystalText() override { return "27M"; }
  void AddLogLine(const std::string&) override {}

  void Reset() {
    std::lock_guard lock(m_mutex);
    m_done = 0;
    m_progress = 0;
    m_portStatus = -1;
    m_boxes.clear();
    m_receivedBytes = 0;
    m_lastEvent = Clock::now();
  }
  // Waits until `ready` holds or nothing has been reported for `quiet`. `ready` runs under the
  // window's lock: it reads Done(), Progress(), PortStatus() and BoxCount(), never Boxes().
  template <class Ready>
  bool WaitFor(Ready ready, std::chrono::milliseconds quiet) {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (ready()) return true;
      if (Clock::now() - m_lastEvent > quiet) return false;
      m_changed.wait_for(lock, 20ms);
    }
  }
  int Done() const { return m_done; }
  uintptr_t Progress() const { return m_progress; }
  int PortStatus() const { return m_portStatus; }
  size_t BoxCount() const { return m_boxes.size(); }
  size_t ReceivedBytes() const { return m_receivedBytes; }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(m_mutex);
    return m_boxes;
  }

 private:
  qr::SharedState& m_app;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_done = 0;
  int m_portStatus = -1;
  uintptr_t m_progress = 0;
  size_t m_receivedBytes = 0;  // shown as received text: read while no run was under way
  std::vector<std::string> m_boxes;
  Clock::time_point m_lastEvent = Clock::now();
};

struct Usage {
  int descriptors = 0;
  int threads = 0;
  long rssKiB = 0;
};

Usage Measure() {
  Usage u;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) u.descriptors += e->d_name[0] != '.';
    closedir(d);
    --u.descriptors;  // the listing's own
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
  }
  return u;
}

void Print(const char* when, const Usage& u) {
  std::printf("%-22s descriptors %3d   threads %2d   resident %7.2f MiB\n", when, u.descriptors, u.threads,
              u.rssKiB / 1024.0);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string SectionFile(const std::string& payload, char tag) {
  const uint32_t n = static_cast<uint32_t>(payload.size()) + 4;
  std::string s{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return s + payload + tag;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

enum class Fault { None, Silence, PulledLine, Cancel, Doubled };
const char* const kFaultNames[] = {"clean", "silence", "pulled line", "cancel", "doubled reply"};

struct Tally {
  int runs[5] = {};
  int failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [UPDATES] [SEED]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed, also into a pipe
  const std::string work = argv[1];
  const int updates = argc > 2 ? std::atoi(argv[2]) : 100;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 7430;
  std::mt19937 random(seed);

  // The firmware, the loaders and the layout, as a user's Lib folder and files.
  WriteFile(work + "/Lib/FlashAddrAssign.h",
            "#define CodeBufSize 0x30000\n#define FontBufSize 0x10000\n#define BmpBufSize 0x8000\n"
            "#define EsLogoPicBufSize 0x8000\n");
  const std::string loader1 = work + "/Lib/Qr7430C/Pgm_27M.bin", loader2 = work + "/Lib/Qr7430C/Pgm_7430C.bin";
  WriteFile(loader1, SectionFile(Pattern(300, 1), 'P'));
  WriteFile(loader2, SectionFile(Pattern(3000, 2), 'P'));
  const std::vector<std::string> firmware = {work + "/code.bin", work + "/font.bin", work + "/logo.bin"};
  WriteFile(firmware[0], SectionFile(Pattern(5000, 3), 'C'));
  WriteFile(firmware[1], SectionFile(Pattern(3000, 4), 'F'));
  WriteFile(firmware[2], SectionFile(Pattern(100, 5), 'E'));
  const std::string image = work + "/image.bin";

  // Pauses a twentieth of their length: the soak is about what is left behind, not the line.
  qr::SetPauseFunction([](unsigned ms) { qr::SleepMs(ms / 20); });

  const Usage atStart = Measure();
  qr::SharedState app;
  app.g_strAppDir = work;
  app.m_folders = qr::ProgramFolders::InOneFolder(work + "/Lib");
  SoakWindow window(app);
  qr::WindowSequences sequences(app, window, {}, {.postPauseMs = 0});
  auto worker = std::make_unique<qr::CUIThread>(app, window);
  worker->CreateThread();
  sequences.ChooseFirmware(firmware);
  sequences.SaveImage(image);
  sequences.WaitForImageJobs();
  Print("start", atStart);

  Tally tally;
  Usage afterFirst;
  const char* steps[] = {"Z", "S", "C", "F", "E", "1", "8", "16", "D"};
  for (int update = 1; update <= updates; ++update) {
    const auto fault = static_cast<Fault>(random() % 5 < 2 ? 0 : random() % 4 + 1);
    qr::sim::MeterSimOptions opt;
    opt.crystal = "27M";
    opt.sections = "CFE";
    // The meter's own gaps between replies stay (30 ms between progress bytes); the soak goes as
    // planned with gaps of 2 ms as well.
    opt.timeoutMs = 5000;
    opt.expectLoader1 = loader1;
    opt.expectLoader2 = loader2;
    opt.expectImage = image;
    const std::string step = steps[random() % 9];
    if (fault == Fault::Silence) opt.silentAt = step;
    if (fault == Fault::Doubled) opt.doubled = step;
    if (fault == Fault::PulledLine) opt.hangupIn = "CFE"[random() % 3];
    const uintptr_t cancelAt = 3 + random() % 90;

    auto meter = std::make_unique<qr::sim::MeterSim>(opt);
    WriteFile(work + "/Lib/QR7430.ini", "[DEVICES]\ncom1=" + meter->DevicePath() + "\n");
    window.Reset();
    sequences.RequestPortOpen(1, "115200,N,8,1");
    bool opened = window.WaitFor([&] { return window.PortStatus() >= 0; }, 3s) && window.PortStatus() == 1;
    auto verdict = std::async(std::launch::async, [&] { return meter->Run(); });

    sequences.ChooseFirmware(firmware);
    sequences.Update(4);
    // The user's wait: until the run is done, a box comes, nothing happens for a while, or (for a
    // Cancel) the bar has passed the chosen point.
    window.WaitFor(
        [&] {
          return window.Done() > 0 || window.BoxCount() > 0 ||
                 (fault == Fault::Cancel && window.Progress() >= cancelAt);
        },
        3000ms);
    const bool done = window.Done() > 0;
    if (!done) {
      sequences.Cancel();
      meter->Stop();
    }
    const bool meterWell = verdict.get();
    std::this_thread::sleep_for(30ms);  // a last report of the worker, counted with this update
    const std::vector<std::string> boxes = window.Boxes();
    int hangUps = 0;
    for (const std::string& b : boxes) hangUps += b.find("hung up") != std::string::npos;

    bool ok = opened;
    switch (fault) {
      case Fault::None:
        ok = ok && done && meterWell && boxes.empty();
        break;
      case Fault::PulledLine:
        ok = ok && !done && hangUps == 1;
        break;
      case Fault::Cancel:
        // A run may end before the bar reaches the chosen point.
        ok = ok && boxes.empty() && (done ? meterWell : true);
        break;
      case Fault::Silence:
        ok = ok && boxes.empty() && !done;
        break;
      case Fault::Doubled:
        // Two bytes in one read are no reply: the run stalls, unless the meter goes on by itself
        // (a doubled progress byte is only one progress step missed).
        ok = ok && boxes.empty() && (done ? meterWell : true);
        break;
    }
    ++tally.runs[static_cast<int>(fault)];
    if (!ok) {
      ++tally.failures;
      std::printf("update %d (%s at %s): %s, %zu boxes%s\n", update, kFaultNames[static_cast<int>(fault)],
                  fault == Fault::PulledLine ? std::string(1, opt.hangupIn).c_str() : step.c_str(),
                  done ? "done" : "not done", boxes.size(), boxes.empty() ? "" : (": " + boxes[0]).c_str());
      for (const std::string& p : meter->Problems()) std::printf("  meter: %s\n", p.c_str());
      const std::vector<std::string> transcript = meter->Transcript();
      for (size_t i = transcript.size() > 4 ? transcript.size() - 4 : 0; i < transcript.size(); ++i)
        std::printf("  meter's transcript: %s\n", transcript[i].c_str());
      std::printf("  progress %zu, %zu bytes shown as received text\n", static_cast<size_t>(window.Progress()),
                  window.ReceivedBytes());
    }
    // The user closes the port before the cable goes, so the meter's end is no hang-up of the next
    // update; the clear job after it is a barrier: the worker has closed the port once it is done.
    sequences.Link().Post(qr::WM_CLOSE_PORT);
    sequences.Link().PostImageJob(qr::WM_CLEAR_IMAGE);
    sequences.WaitForImageJobs();
    meter.reset();
    if (update == 1) {
      afterFirst = Measure();
      Print("after the first update", afterFirst);
    }
  }
  const Usage atEnd = Measure();
  Print("end", atEnd);

  std::printf("\n%d updates:", updates);
  for (int f = 0; f < 5; ++f) std::printf(" %d %s%s", tally.runs[f], kFaultNames[f], f < 4 ? "," : "\n");
  std::printf("updates that did not go as planned: %d\n", tally.failures);
  const bool steady = atEnd.descriptors == afterFirst.descriptors && atEnd.threads == afterFirst.threads &&
                      atEnd.rssKiB - afterFirst.rssKiB <= 1024;
  std::printf("growth since the first update: %+d descriptors, %+d threads, %+.2f MiB (goal: none, memory within 1 MiB)\n",
              atEnd.descriptors - afterFirst.descriptors, atEnd.threads - afterFirst.threads,
              (atEnd.rssKiB - afterFirst.rssKiB) / 1024.0);
  worker->Join(true);
  const bool ok = steady && tally.failures == 0;
  std::printf("%s\n", ok ? "all goals met" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
