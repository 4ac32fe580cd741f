#pragma once
// One run as every front end follows it. The follower taps the worker's port and the window the
// worker reports to (once each), and owns what a run is made of beyond the worker: its stage, the
// silence rule, the whole-run limit, the cause of a run that did not finish, the trace, the JSON
// event lines and the rule for how a run ends. The window, qr7430-flash's commands and each
// station port hand it the worker's statuses and show what it says; none of them decides an end
// of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/run_cause.h"
#include "frontend/run_events.h"
#include "frontend/run_json.h"
#include "frontend/run_trace.h"
#include "worker/shared_state.h"

namespace qr {

using SteadyClock = std::chrono::steady_clock;

// The longest time a correct run goes without a byte on the line either way. While a section is
// sent the updater writes a block every 0.3 s; the longest quiet times are the pause after loader
// 1 (2.3 s at 4M) plus its line time (1.1 s at 8M), and the meter programming one sixteenth of
// its flash between two progress bytes (64 KiB: erasing and writing take well under 10 s). 30 s
// is three times that, and short enough that a technician sees a dead meter while still at the
// bench.
inline constexpr std::chrono::milliseconds kDefaultSilence{30000};
// The shortest limit that a correct run at the slowest crystal never breaks: after loader 1 at 4M
// the line is quiet for about 3.5 s. 0 switches the rule off.
inline constexpr std::chrono::milliseconds kShortestSilence{4000};

// The silence rule's limit from a settings file: [UPDATE] silence, in seconds; 0 switches the
// rule off. A value that is no number of seconds from kShortestSilence to a day leaves
// kDefaultSilence, with a short line saying why (`problem`, empty when the value was taken).
struct SilenceSetting {
  std::chrono::milliseconds limit = kDefaultSilence;  // 0: no silence rule
  std::string problem;
};
SilenceSetting SilenceSettingOf(const std::string& settingsFile);
// The silence rule: the line carried nothing either way for longer than `limit` (never, for 0).
bool SilenceBroken(SteadyClock::time_point lastActivity, std::chrono::milliseconds limit,
                   SteadyClock::time_point now = SteadyClock::now());
// The one-line reason a station's record keeps for a silent meter.
std::string SilenceReason(std::chrono::milliseconds limit);
// The reason of a run that went past its whole-run limit (counted from the boot request).
std::string RunLimitReason(std::chrono::milliseconds limit);
// The time a whole run may take from the meter's boot request at a crystal (an index of the
// crystal list): the longest image at the boot rate, its blocks' pauses, programming and the
// loaders, with room to spare. The station, the window and qr7430-flash keep this one limit.
std::chrono::milliseconds DefaultRunLimit(uintptr_t crystalIndex);

// The end of one run, as the follower decided it: every front end shows this and nothing else.
struct RunVerdict {
  RunOutcome outcome = RunOutcome::Finished;
  std::optional<RunCauseReport> cause;  // every end but Finished has one

  // The front end ends the worker's side as Cancel does (the run flag cleared, the line reopened
  // with the user's settings). Not for a finished run, nor when the worker ended it itself (it
  // failed the run and reopened the line), nor for a lost line, whose reopen could only fail again
  // and report the same loss a second time.
  bool Cancels() const {
    return outcome == RunOutcome::Cancelled || outcome == RunOutcome::Silent || outcome == RunOutcome::TooLong;
  }
};

class RunFollower {
 public:
  // `trace` and `json` may be null: no trace, no event lines. `portLabel` names the port on each
  // of their lines.
  RunFollower(TraceFile* trace, const std::string& portLabel, JsonEventStream* json = nullptr);
  RunFollower(const RunFollower&) = delete;
  RunFollower& operator=(const RunFollower&) = delete;

  // Before the worker starts: its port and the window it reports to, tapped. The window must
  // outlive the follower's use of it. `app` is the run's shared state: the replies the worker
  // acted on keep a run alive, and a lost line clears its run flag.
  std::unique_ptr<ISerialPort> TapPort(std::unique_ptr<ISerialPort> port);
  IMainWindow& TapWindow(IMainWindow& window);
  void Attach(SharedState& app) { m_app = &app; }

  void SetSilenceLimit(std::chrono::milliseconds limit) { m_silence = limit; }
  std::chrono::milliseconds SilenceLimit() const { return m_silence; }

  // The tapped port's view: the device of a port number, the bytes written so far, the last byte
  // either way (for a station's meter leaving its line).
  std::string DeviceOf(uint32_t port) const;
  uint64_t BytesWritten() const { return m_port ? m_port->BytesWritten() : 0; }
  SteadyClock::time_point LastActivity() const { return m_port ? m_port->LastActivity() : SteadyClock::time_point{}; }

  // A run starts on `port` (its device is looked up) with the crystal's text; once the meter has
  // asked for loader 1 it may take `runLimit` (0: no limit).
  void Begin(uint32_t port, const std::string& crystal, std::chrono::milliseconds runLimit = {});
  // From Begin until the run's verdict.
  bool Running() const;
  RunStage Stage() const { return m_cause.Stage(); }
  std::string StageName() const { return m_cause.StageName(); }
  // The section letters the meter asked for in the run, in order.
  std::string SectionsAsked() const { return m_cause.SectionsAsked(); }
  // The run's own log lines due now (see RunCauseWatch::Tick); they go into the trace too.
  std::vector<std::string> Tick();
  // A log line of the front end's sequences (the firmware choice, Update, Cancel): into the event
  // lines. The trace keeps the worker's lines and the run's own (Tick) only.
  void Log(const std::string& text);

  // How a run ends, in one place. Every worker status a front end takes passes here first, on the
  // thread where the front end takes it: 'D' after programming finishes the run, STATUS_FAILED
  // fails it, a report that the line is not open loses it (the run flag is cleared: nothing more
  // can reach the meter). Nothing when the status ends no run.
  std::optional<RunVerdict> TakeStatus(uintptr_t code, uintptr_t value, const std::string& text);
  // The silence rule and the run limit, both from the meter's boot request on (before it the run
  // waits for a meter to be switched on, as long as the user likes): the end due now, if any. The
  // front end then ends the run with it (End), cancelling as it does.
  std::optional<RunOutcome> Stuck(SteadyClock::time_point now = SteadyClock::now()) const;
  bool SilenceBroken(SteadyClock::time_point now = SteadyClock::now()) const;
  bool RunTooLong(SteadyClock::time_point now = SteadyClock::now()) const;
  // An end the front end makes: Cancel or a stop signal, Stuck's end, a time limit of its own.
  // Nothing when the run had already ended (its verdict stands).
  std::optional<RunVerdict> End(RunOutcome how);
  // The verdict of the last run; nothing while it runs or before any.
  std::optional<RunVerdict> Verdict() const;
  // The line on `port` would not open before a run could begin, as `boxText` says: refused at the
  // start, with its cause when it has one (see CauseOfUnopenedLine), written into the trace and
  // the event lines.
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
  // The verdict, once: the cause into the trace and the event lines. Under m_endMutex.
  RunVerdict Decide(RunOutcome outcome);

  RunCauseWatch m_cause;
  std::unique_ptr<RunTrace> m_trace;
  std::unique_ptr<RunJson> m_json;
  RunEventsFan m_events;
  PortTap* m_port = nullptr;  // owned by the worker
  std::unique_ptr<WindowTap> m_window;
  SharedState* m_app = nullptr;
  std::chrono::milliseconds m_silence = kDefaultSilence;
  std::chrono::milliseconds m_runLimit{0};
  // A status on the worker's thread and the front end's own end may meet: the first one decides.
  mutable std::mutex m_endMutex;
  bool m_running = false;
  std::optional<RunVerdict> m_verdict;
};

}  // namespace qr
