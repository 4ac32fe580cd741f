#pragma once
// Why a run did not end in "5.Update finished!!!": one cause from a short list, with a hint in
// plain words, for the window, qr7430-flash and the station's record alike. The ids are stable:
// records and scripts keep them.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/run_events.h"
#include "worker/protocol.h"

namespace qr {

// Where a run is, as the worker's own log lines mark it.
enum class RunStage { Waiting, Loader1, Loader2, Sections, Programming };

// The stage a worker's log line begins ("1.Loading loader 1..." begins loader 1), if any.
std::optional<RunStage> StageOfLogLine(const std::string& text);

enum class RunCause {
  NoBootRequest,         // nothing from the meter at the crystal's boot rate
  UnreadableAtBootRate,  // bytes that are no boot request: the crystal does not match the meter
  LoaderMissing,         // the variant's loader file is absent or unusable
  SilentMeter,           // no byte either way past the silence limit
  LineLost,              // a hang-up or a dead adapter
  Stopped,               // Cancel or a stop signal
  RunTooLong,            // the time limit passed
  MeterError,            // anything else
  FinishedEarly,         // the meter said it was finished before it began programming
  MeterRestarts,         // the meter asked for a loader again and again, or restarted mid-run
  NoSuchDevice,          // the line's device was not there when the run began
};

// "no_boot_request", "unreadable_at_boot_rate", "loader_missing", "silent_meter", "line_lost",
// "stopped", "run_too_long", "meter_error", "finished_early", "meter_restarts", "no_such_device".
const char* RunCauseId(RunCause cause);
// The id in words: "no boot request".
std::string RunCauseName(RunCause cause);
std::optional<RunCause> RunCauseFromId(std::string_view id);

struct RunCauseReport {
  RunCause cause = RunCause::MeterError;
  std::string hint;  // empty for a stop the user asked for

  const char* Id() const { return RunCauseId(cause); }
  // "Cause: line lost (line_lost)", one line.
  std::string Headline() const;
  // "Cause: line lost": one row of the window's log, whose rows hold 40 bytes.
  std::string LogRow() const;
};

// The rows the window's log shows for Tick's lines; the whole lines go with them.
inline constexpr char kNoBootRequestRow[] = "No boot request yet: is the meter on?";
inline constexpr char kUnreadableRow[] = "Unknown bytes: is the crystal right?";

// The cause of a line that would not open before anything went to the meter, from the box that
// said so: a device that is not there (a wrong [DEVICES] line, a port past the list) is its own
// cause. Nothing for any other reason.
std::optional<RunCauseReport> CauseOfUnopenedLine(const std::string& device, const std::string& boxText);

// How a run ended (the run follower decides it, frontend/run_follower.h).
enum class RunOutcome {
  Finished,        // the meter said "5.Update finished!!!" after programming
  Cancelled,       // Cancel, or a stop signal
  LineLost,        // the line closed under the run: the worker could not reopen it, or it went away
  Silent,          // the silence rule
  RefusedAtStart,  // the line would not open before anything went to the meter
  TooLong,         // the run limit from the boot request, or a front end's own time limit
  Failed,          // the worker failed the run (STATUS_FAILED): what the meter did cannot go on
};

// Watches one run at a time and names its cause. Told of the run's events through IRunEvents
// (from the worker's thread) and asked by the front end's thread.
class RunCauseWatch : public IRunEvents {
 public:
  using Clock = std::chrono::steady_clock;
  // A run that has heard no boot request this long gets its log line (once).
  static constexpr std::chrono::seconds kBootRequestHintAfter{10};

  // A run starts: `device` is the line's device, `crystal` the crystal text ("16M").
  void Begin(const std::string& device, const std::string& crystal, Clock::time_point now = Clock::now());
  // From Begin until STATUS_DONE or End.
  bool Running() const;

  // Log lines due now, each given once per run: no boot request yet after 10 s; bytes that are no
  // boot request. Not errors: the run goes on.
  std::vector<std::string> Tick(Clock::time_point now = Clock::now());
  // The short row of one of Tick's lines (kNoBootRequestRow, kUnreadableRow).
  static std::string LogRow(const std::string& tickLine);
  // The run has ended without "5.Update finished!!!", as `how` says (a failure the watch saw, a
  // box or an error status, names the cause first). `silenceSeconds` is the silence limit used.
  RunCauseReport End(RunOutcome how, double silenceSeconds = 0, Clock::time_point now = Clock::now());
  // Where the run is, in words: "loader 2", "section F at 35 %", "programming at 72 %".
  std::string Where() const;
  // The section letters the meter asked for in this run, in order ("CFBE").
  std::string SectionsAsked() const;
  // The run's stage: the worker's log lines, read here and nowhere else.
  RunStage Stage() const;
  // When the meter's boot request began the run (its first stage line); nothing while it waits.
  std::optional<Clock::time_point> BootRequestAt() const;
  // The stage in a few words for a board: "waiting", "loader 1", "loader 2", "parameters",
  // "section F", "programming".
  std::string StageName() const;

  void LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) override;
  void LineClosed() override {}
  void BytesRead(std::span<const uint8_t> bytes) override;
  void BytesWritten(std::span<const uint8_t>) override {}
  void LineHungUp() override;
  void Status(uintptr_t code, uintptr_t value, const std::string& text) override;
  void Box(const std::string& text, const std::string& caption) override;

 private:

  std::string BootRateText() const;
  std::string UnreadableHex() const;
  std::string WhereLocked() const;
  RunCauseReport CauseOfBox(const std::string& text) const;
  // The worker ended the run (STATUS_FAILED) and said what the meter did.
  RunCauseReport CauseOfFailure(RunFailure why, const std::string& text) const;
  // The device `what` (" went away at ") where the run was.
  RunCauseReport LineLost(const char* what) const;
  void FailWith(RunCauseReport report);

  mutable std::mutex m_mutex;
  bool m_running = false;
  std::string m_device;
  std::string m_crystal;
  Clock::time_point m_begun{};
  bool m_bootOpened = false;
  std::string m_bootRate;        // bit/s, from the reopen at the boot rate
  bool m_bootRequestSeen = false;
  char m_variant = 0;            // 'C' or 'M' once asked for loader 1
  std::vector<uint8_t> m_unreadable;
  size_t m_unreadableCount = 0;
  RunStage m_stage = RunStage::Waiting;
  Clock::time_point m_bootRequestAt{};
  int m_percent = -1;
  uint8_t m_section = 0;         // the section letter asked for last
  bool m_paramAsked = false;     // 'S' came
  std::string m_sectionsAsked;
  bool m_waitLineGiven = false;
  bool m_unreadableLineGiven = false;
  std::optional<RunCauseReport> m_failure;
};

}  // namespace qr
