#pragma once
// The main window during a run, on a terminal: the status log, the progress bar (drawn on a
// terminal, plain lines otherwise), the meter's text outside a run, and the events the command's
// own thread waits for: the port's state, the run's end (its follower's verdict), a failure, a
// stop signal.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "session/terminal_window.h"
#include "frontend/run_follower.h"
#include "worker/shared_state.h"

namespace qr::session {

// SIGINT, SIGTERM and SIGHUP as events a wait can watch: blocked in every thread and read from a
// descriptor. Create it before any thread starts, so that every thread inherits the mask. The
// signals stay blocked afterwards: the process is about to end, and one that came late must not
// kill it before it has said how the run ended.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Fd() const { return m_fd; }
  // Reads a pending signal: its number, or 0 when none is pending.
  int Take();
  int Received() const { return m_signal; }

 private:
  int m_fd = -1;
  int m_signal = 0;
};

class RunWindow : public TerminalWindow {
 public:
  using Clock = std::chrono::steady_clock;
  enum class WaitEnd { Reached, Failed, TimedOut, Stopped };

  // `stop` may be null: nothing but the events of the run end a wait. Without `showsProgress`
  // the percentages are not shown at all (the JSON event lines carry them).
  explicit RunWindow(StopSignals* stop, std::FILE* out = stdout, std::FILE* err = stderr, bool showsProgress = true);
  ~RunWindow() override;

  // WM_RX_TEXT takes its bytes from this state's g_comBuffer.
  void Attach(SharedState& app) { m_app = &app; }
  // The run's follower hears every worker status first; a wait wakes when it ends the run.
  void Follow(RunFollower& follower) { m_follower = &follower; }

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;

  // Waits until `reached` holds; ends early on a stop signal, the deadline, and unless told
  // otherwise on a failure report. `reached` is looked at first, and after each event.
  WaitEnd WaitFor(const std::function<bool()>& reached, std::optional<Clock::time_point> deadline = {},
                  bool endsOnFailure = true);

  unsigned PortReports() const { return m_portReports; }
  bool PortOpen() const { return m_portOpen; }
  // The run's end as its follower decided it, when it has.
  std::optional<RunVerdict> Verdict() const { return m_follower ? m_follower->Verdict() : std::nullopt; }
  bool RunDone() const { return Verdict() && Verdict()->outcome == RunOutcome::Finished; }

  // A drawn bar keeps its last state on its own line; the terminal is left at a fresh line.
  void EndProgress();

 protected:
  void WriteLine(std::FILE* to, const std::string& line) override;

 private:
  void Wake();
  void ShowProgress(uintptr_t percent);
  void DrawBar();
  void EraseBar();
  void TakeReceivedText(size_t count);

  StopSignals* m_stop;
  SharedState* m_app = nullptr;
  const bool m_showsProgress;
  const bool m_drawsBar;
  bool m_barShown = false;  // under m_mutex
  uintptr_t m_percent = 0;  // under m_mutex
  int m_wakeFd = -1;
  std::atomic<unsigned> m_portReports{0};
  std::atomic<bool> m_portOpen{false};
  RunFollower* m_follower = nullptr;
};

}  // namespace qr::session
