// The window's speed: start to window shown, how soon a posted event reaches the window while a
// run sends a section and the worker posts progress, and the window's peak memory during a run.
// Run by bench/window_bench.sh.
//
//   qr7430-window-bench WORK_DIR
//
// Goals: shown within 300 ms of main(); 99 % of events handled within 16 ms of their post;
// peak resident memory under 50 MiB. The simulated meter runs in this process, on its own thread.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "app/dialogs.h"
#include "bench_files.h"
#include "app/main_dlg.h"
#include "controls/banded_progress_bar.h"
#include "meter_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 64;
constexpr double kShownGoalMs = 300;
constexpr double kLatencyGoalMs = 16;
constexpr double kMemoryGoalMiB = 50;

// Initialised before main() runs, so the shown time also covers writing the run files and starting
// the meter.
const Clock::time_point g_start = Clock::now();

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Answers nothing: the bench chooses its firmware through the window's command line path.
class NoDialogs : public qr::IDialogs {
 public:
  // Goes to stderr and returns at once, so a message box can't hold up the run waiting for a
  // click.
  void ShowBox(QWidget*, const QString& text, const QString&, qr::BoxIcon) override {
    std::fprintf(stderr, "box: %s\n", qPrintable(text));
  }
  QStringList OpenFiles(QWidget*, const QString&, const QString&) override { return {}; }
  QString SaveFile(QWidget*, const QString&, const QString&) override { return {}; }
  bool Ask(QWidget*, const QString&, const QString&) override { return false; }
};

// A probe event that carries the time of its post.
class Probe : public QEvent {
 public:
  // Registered once for the process, so the filter can tell a probe from Qt's own events by type
  // alone.
  static inline const QEvent::Type kType = static_cast<QEvent::Type>(QEvent::registerEventType());
  // The time is taken in the posting thread, so the measured latency includes the whole wait in
  // the window's queue.
  Probe() : QEvent(kType), postedAt(Clock::now()) {}
  Clock::time_point postedAt;
};

// Filters run in the watched window's thread, so the vector is filled and later read on the main
// thread and needs no lock.
class LatencyRecorder : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == Probe::kType) {
      latenciesMs.push_back(MsSince(static_cast<Probe*>(event)->postedAt));
      // The probe ends here and the dialog never sees it.
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
  std::vector<double> latenciesMs;
};

class ShownRecorder : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    // Only the first paint counts: -1 means not yet painted, and later paints find shownMs already
    // set. Returning false lets the window go on to paint itself.
    if (event->type() == QEvent::Paint && shownMs < 0) shownMs = MsSince(g_start);
    return false;
  }
  double shownMs = -1;
};

// Takes a copy because it sorts. The rank is rounded to the nearest sample: for 201 values and p =
// 0.99, 0.99 * 200 + 0.5 = 198.5 gives index 198. The min keeps the index inside the vector.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: qr7430-window-bench WORK_DIR\n");
    return 2;
  }
  // Without a display Qt draws offscreen; this has to be set before QApplication picks its
  // platform.
  if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
  // Everything already in WORK_DIR is deleted, so it must be a directory kept for the bench.
  std::filesystem::remove_all(dir);
  qr::bench::WriteRunFiles(dir, kBlocks);  // the code section: 64 blocks

  qr::sim::MeterSimOptions opt;
  opt.sections = "C";
  opt.timeoutMs = 60000;
  qr::sim::MeterSim meter(opt);
  // Follows the meter's construction, because com1 has to name the device that this meter opened.
  qr::bench::Write(dir / "Lib/QR7430.ini", "[PLANT]\nXTLO=4\n[DEVICES]\ncom1=" + meter.DevicePath() + "\n");
  // The future is declared after the meter, so its destructor waits for Run() to return before the
  // meter is destroyed.
  auto meterRun = std::async(std::launch::async, [&] { return meter.Run(); });

  QApplication application(argc, argv);
  qr::SharedState state;
  state.g_strAppDir = dir.string();
  state.m_folders = qr::ProgramFolders::InOneFolder((dir / "Lib").string());
  NoDialogs dialogs;
  ShownRecorder shown;
  auto dlg = std::make_unique<qr::CMainDlg>(state, dialogs);
  // Installed before show(), so that the first paint isn't missed.
  dlg->installEventFilter(&shown);
  dlg->show();
  QElapsedTimer waited;
  waited.start();
  while (shown.shownMs < 0 && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  // The run: the firmware chosen, Update pressed; probes posted every 5 ms from another thread.
  LatencyRecorder latency;
  dlg->installEventFilter(&latency);
  dlg->ChooseFirmwareFiles({QString::fromStdString((dir / "code.bin").string())});
  auto* update = dlg->findChild<QWidget*>(QString::number(qr::IDC_UPDATE));
  // Invoked by name because findChild returned a plain QWidget. On the same thread the click is
  // handled before this call returns.
  QMetaObject::invokeMethod(update, "click");
  std::atomic<bool> running{true};
  std::thread prober([&] {
    while (running) {
      // postEvent may be called from any thread and takes ownership of the probe, so nothing here
      // deletes it.
      QCoreApplication::postEvent(dlg.get(), new Probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto* button = qobject_cast<QPushButton*>(update);
  const auto runStart = Clock::now();
  QCoreApplication::processEvents();
  // The button's caption tells when the run is over: it reads "&Update" again. After 120 s the
  // bench stops waiting.
  while (button->text() != QStringLiteral("&Update") && MsSince(runStart) < 120000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  running = false;
  // Joined before the dialog is destroyed, since the thread posts to it.
  prober.join();
  // Handles the probes still queued, so that their latencies count too.
  QCoreApplication::processEvents();
  // get() is called only once the result is ready, so a meter that is still running counts as
  // failed after 10 s.
  const bool meterWell = meterRun.wait_for(std::chrono::seconds(10)) == std::future_status::ready && meterRun.get();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB. It is the peak of the process since its
  // start, not of the run alone.
  const double peakMiB = usage.ru_maxrss / 1024.0;
  const double p99 = Percentile(latency.latenciesMs, 0.99);
  std::printf("start to window shown:  %.1f ms (goal under %.0f ms)\n", shown.shownMs, kShownGoalMs);
  std::printf("run:                    %.1f s, the meter %s\n", MsSince(runStart) / 1000,
              meterWell ? "got everything as planned" : "did NOT get everything as planned");
  std::printf("posted events handled:  %zu, median %.2f ms, 99th percentile %.2f ms, worst %.2f ms (goal: 99th under %.0f ms)\n",
              latency.latenciesMs.size(), Percentile(latency.latenciesMs, 0.5), p99,
              Percentile(latency.latenciesMs, 1.0), kLatencyGoalMs);
  std::printf("peak resident memory:   %.1f MiB (goal under %.0f MiB; the meter runs in this process too)\n", peakMiB,
              kMemoryGoalMiB);
  // A window that was never painted leaves -1, which would pass the upper limit alone.
  const bool met = shown.shownMs >= 0 && shown.shownMs < kShownGoalMs && p99 < kLatencyGoalMs &&
                   peakMiB < kMemoryGoalMiB && meterWell;
  std::printf("%s\n", met ? "all goals met" : "a goal was missed");
  dlg.reset();
  return met ? 0 : 1;
}
