#pragma once
// What a front end watches of its runs, in one piece: the watch that names a failed run's cause
// and, when asked for, the run's trace and its JSON event lines. It wraps the worker's port and the window the worker
// reports to, so that both hear every event. The window, qr7430-flash and the station use it alike.

#include <memory>
#include <string>
#include <vector>

#include "frontend/run_cause.h"
#include "frontend/run_events.h"
#include "frontend/run_json.h"
#include "frontend/run_trace.h"

namespace qr {

class RunObserver {
 public:
  // `trace` and `json` may be null: no trace, no event lines. `portLabel` names the port on each
  // of their lines.
  RunObserver(TraceFile* trace, const std::string& portLabel, JsonEventStream* json = nullptr);
  RunObserver(const RunObserver&) = delete;
  RunObserver& operator=(const RunObserver&) = delete;

  // Before the worker starts: its port and the window it reports to, watched. The window must
  // outlive the observer's use of it.
  std::unique_ptr<ISerialPort> WatchPort(std::unique_ptr<ISerialPort> port);
  IMainWindow& WatchWindow(IMainWindow& window);

  // A run starts on `port` (its device is looked up) with the crystal's text.
  void Begin(uint32_t port, const std::string& crystal);
  bool Running() const { return m_cause.Running(); }
  // The section letters the meter asked for in the run, in order.
  std::string SectionsAsked() const { return m_cause.SectionsAsked(); }
  // The run's own log lines due now (see RunCauseWatch::Tick); they go into the trace too.
  std::vector<std::string> Tick();
  // A log line of the front end's sequences (the firmware choice, Update, Cancel): into the event
  // lines. The trace keeps the worker's lines and the run's own (Tick) only.
  void Log(const std::string& text);
  // The run has ended without "5.Update finished!!!": its cause, written into the trace.
  RunCauseReport End(RunEnd how, double silenceSeconds = 0);
  // The line on `port` would not open before a run could begin, as `boxText` says: its cause when
  // it has one (see CauseOfUnopenedLine), written into the trace and the event lines.
  std::optional<RunCauseReport> LineNotOpened(uint32_t port, const std::string& boxText);
  // The event lines tell a line's state when it changes, and no box while `noNews` says so (see
  // RunJson::ReportChangesOnly); nothing without them.
  void ReportChangesOnly(std::function<bool()> noNews);
  // The run's result in the event lines (see RunJson::Result); nothing without them.
  void Result(bool done, const std::string& reason, std::optional<int> exitStatus = {},
              std::optional<bool> recorded = {});

  // Whether a front end shows the cause in a box of its own: not when the run already had its
  // box (a loader, a lost line, any other failure), nor for a stop the user asked for.
  static bool CauseNeedsBox(const RunCauseReport& report);
  // Whether a stop's cause is the stop itself: nothing had failed before it (the hints of a meter
  // that never asked, or sent bytes that are no boot request, were given while the run waited).
  // A front end that stopped at the user's word shows no cause then; the trace and the event
  // lines keep it.
  static bool CauseIsTheStop(const RunCauseReport& report);
  // The cause in one text: "Cause: line lost (line_lost). <hint>".
  static std::string CauseText(const RunCauseReport& report);

 private:
  RunCauseWatch m_cause;
  std::unique_ptr<RunTrace> m_trace;
  std::unique_ptr<RunJson> m_json;
  RunEventsFan m_events;
  ISerialPort* m_port = nullptr;  // owned by the worker
  std::unique_ptr<WindowTap> m_window;
};

}  // namespace qr
