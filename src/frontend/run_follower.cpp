/*
 * Follows one run from its start to a single verdict. The port and window taps feed a fan of the
 * cause watch, the trace and the event lines, while the front end calls Begin, passes in statuses,
 * and polls Tick and Stuck. TakeStatus and End both reach Decide under m_endMutex, and the first
 * to find m_running set settles the outcome. The free functions work out the silence and run
 * limits and word the reasons for breaking them.
 */
#include "frontend/run_follower.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "image/flash_image.h"
#include "platform/messages.h"
#include "platform/profile.h"
#include "worker/protocol.h"

namespace qr {

// A missing or empty key gives the default with no problem text. "45" gives 45 s and "0" switches
// the rule off. "3" gives the default with "silence=3 is under 4 s: 30 s used".
SilenceSetting SilenceSettingOf(const std::string& settingsFile) {
  constexpr long kLongestSeconds = 86400;
  const std::string text = GetPrivateProfileString("UPDATE", "silence", "", settingsFile);
  if (text.empty()) return {};
  long seconds = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "30s" stops the parse at the "s" and is refused, as are "-5"
  // and a value too large for long.
  const bool number = error == std::errc() && end == text.data() + text.size() && seconds >= 0;
  if (number && seconds == 0) return {std::chrono::milliseconds(0), {}};
  const long shortest = static_cast<long>(kShortestSilence.count() / 1000);
  if (number && seconds >= shortest && seconds <= kLongestSeconds) return {std::chrono::seconds(seconds), {}};
  // One row of the window's log: the key, why, and what holds instead.
  const std::string used = ": " + std::to_string(kDefaultSilence.count() / 1000) + " s used";
  if (number && seconds < shortest)
    return {kDefaultSilence, "silence=" + text + " is under " + std::to_string(shortest) + " s" + used};
  // Also reached by a number above a day, such as 100000. Only the first six characters are
  // quoted, which keeps the row short whatever the file holds.
  return {kDefaultSilence, "silence=" + text.substr(0, 6) + " is no limit" + used};
}

bool SilenceBroken(SteadyClock::time_point lastActivity, std::chrono::milliseconds limit,
                   SteadyClock::time_point now) {
  // Strictly longer: a quiet time of exactly the limit does not break the rule yet.
  return limit.count() > 0 && now - lastActivity > limit;
}

// Adds line time, block pauses and fixed allowances. At 9600 baud a block of 2048 bytes takes
// 20480 / 9600 = 2.13 s on the line plus its 0.3 s pause, and the whole image adds 160 s for
// programming and 10 s for the loaders.
std::chrono::milliseconds DefaultRunLimit(uintptr_t crystalIndex) {
  constexpr double kFlashBlocks = CFlashImage::kImageSize / 2048.0;
  constexpr double kBlockPauseSeconds = 0.3;
  constexpr double kProgrammingSeconds = 16 * 10;
  constexpr double kLoadersSeconds = 10;
  // atof reads only the number at the start of the settings text. A crystal without boot settings
  // counts as 9600.
  const double bootRate = std::atof(BootSettings(crystalIndex).value_or("9600").c_str());
  const double lineSeconds = CFlashImage::kImageSize * 10.0 / bootRate;  // 10 bits a byte on the line
  const double seconds = lineSeconds + kFlashBlocks * kBlockPauseSeconds + kProgrammingSeconds + kLoadersSeconds;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

namespace {

std::string SecondsText(std::chrono::milliseconds limit) {
  char text[32];
  // %g drops trailing zeros: 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(limit).count());
  return text;
}

}  // namespace

std::string SilenceReason(std::chrono::milliseconds limit) {
  return "The meter sent nothing and took nothing for " + SecondsText(limit) + ": it stopped answering.";
}

std::string RunLimitReason(std::chrono::milliseconds limit) {
  return "The run did not finish within " + SecondsText(limit) +
         " of the meter's boot request: the meter may be restarting again and again.";
}

// The order of the fan matters: the cause watch comes first, so it has already taken an event when
// RunJson asks it for the stage or the sections. A trace or event stream that is not wanted leaves
// a null entry, which the fan skips.
RunFollower::RunFollower(TraceFile* trace, const std::string& portLabel, JsonEventStream* json)
    : m_trace(trace ? std::make_unique<RunTrace>(*trace, portLabel) : nullptr),
      m_json(json ? std::make_unique<RunJson>(*json, portLabel, m_cause) : nullptr),
      m_events({&m_cause, m_trace.get(), m_json.get()}) {}

std::unique_ptr<ISerialPort> RunFollower::TapPort(std::unique_ptr<ISerialPort> port) {
  auto tapped = std::make_unique<PortTap>(std::move(port), m_events);
  // Only a raw pointer is kept while the caller gets the ownership, so the port queries here hold
  // only as long as that owner keeps the tap alive.
  m_port = tapped.get();
  return tapped;
}

IMainWindow& RunFollower::TapWindow(IMainWindow& window) {
  m_window = std::make_unique<WindowTap>(window, m_events);
  return *m_window;
}

std::string RunFollower::DeviceOf(uint32_t port) const {
  return m_port ? m_port->DeviceOf(port) : "port " + std::to_string(port);
}

// Clears the last verdict and takes the new limit under the lock before the cause watch and the
// event lines start their own run.
void RunFollower::Begin(uint32_t port, const std::string& crystal, std::chrono::milliseconds runLimit) {
  const std::string device = DeviceOf(port);
  {
    std::lock_guard lock(m_endMutex);
    m_running = true;
    m_verdict.reset();
    m_runLimit = runLimit;
  }
  m_cause.Begin(device, crystal);
  if (m_json) m_json->Begin(device, crystal);
}

bool RunFollower::Running() const {
  std::lock_guard lock(m_endMutex);
  return m_running;
}

std::vector<std::string> RunFollower::Tick() {
  std::vector<std::string> lines = m_cause.Tick();
  for (const std::string& line : lines) {
    if (m_trace) m_trace->Log(line);
    if (m_json) m_json->Log(line);
  }
  return lines;
}

void RunFollower::Log(const std::string& text) {
  if (m_json) m_json->Log(text);
}

std::optional<RunVerdict> RunFollower::TakeStatus(uintptr_t code, uintptr_t value, const std::string&) {
  std::lock_guard lock(m_endMutex);
  // A status that comes after the run has ended decides nothing, so a late failure cannot replace
  // a verdict already given.
  if (!m_running) return std::nullopt;
  if (code == STATUS_DONE) return Decide(RunOutcome::Finished);
  if (code == STATUS_FAILED) return Decide(RunOutcome::Failed);
  if (code == STATUS_PORT && value == 0) {
    // Nothing more can reach the meter; what it sends once the line is back is received text.
    if (m_app) m_app->g_bUpdating = 0;
    return Decide(RunOutcome::LineLost);
  }
  return std::nullopt;
}

bool RunFollower::SilenceBroken(SteadyClock::time_point now) const {
  // Without a boot request there is no limit to break: the run is still waiting for a meter.
  if (!m_port || !m_cause.BootRequestAt()) return false;
  // Only what the run acts on counts: the updater's own opens and writes, and the replies the
  // worker acted on. A meter heard garbled again and again does not keep a run alive.
  const SteadyClock::time_point last = m_app ? std::max(m_port->LastSent(), m_app->RunHeard()) : m_port->LastSent();
  // The later of the two times counts: with a last write at 10 s, a last reply at 25 s and a limit
  // of 30 s, the rule breaks only after 55 s.
  return qr::SilenceBroken(last, m_silence, now);
}

bool RunFollower::RunTooLong(SteadyClock::time_point now) const {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(m_endMutex);
    // Copied so that the lock is free again before the cause watch is asked.
    limit = m_runLimit;
  }
  const std::optional<SteadyClock::time_point> boot = m_cause.BootRequestAt();
  return limit.count() > 0 && boot && now - *boot > limit;
}

// Only reports the end that is due and changes nothing. Silence is tested first, so a run that
// breaks both limits ends as Silent. The run may end between this call and End, which then returns
// nothing.
std::optional<RunOutcome> RunFollower::Stuck(SteadyClock::time_point now) const {
  if (!Running()) return std::nullopt;
  if (SilenceBroken(now)) return RunOutcome::Silent;
  if (RunTooLong(now)) return RunOutcome::TooLong;
  return std::nullopt;
}

std::optional<RunVerdict> RunFollower::End(RunOutcome how) {
  std::lock_guard lock(m_endMutex);
  if (!m_running) return std::nullopt;
  return Decide(how);
}

std::optional<RunVerdict> RunFollower::Verdict() const {
  std::lock_guard lock(m_endMutex);
  return m_verdict;
}

// The caller holds m_endMutex and has checked m_running. The mutex is not recursive, so nothing
// called from here may come back to Running, End or Verdict on this thread.
RunVerdict RunFollower::Decide(RunOutcome outcome) {
  m_running = false;
  RunVerdict verdict{outcome, std::nullopt};
  if (outcome != RunOutcome::Finished) {
    // Into the trace before the Cancel's line events, so that a replay gives the same order.
    verdict.cause = m_cause.End(outcome, std::chrono::duration<double>(m_silence).count());
    if (m_trace) m_trace->Cause(*verdict.cause);
    if (m_json) m_json->Cause(*verdict.cause);
  }
  m_verdict = verdict;
  return verdict;
}

// The refusal is stored as the verdict even when the box text yields no cause; the trace and the
// event lines then get nothing.
std::optional<RunCauseReport> RunFollower::LineNotOpened(uint32_t port, const std::string& boxText) {
  std::optional<RunCauseReport> report = CauseOfUnopenedLine(DeviceOf(port), boxText);
  {
    std::lock_guard lock(m_endMutex);
    m_running = false;
    m_verdict = RunVerdict{RunOutcome::RefusedAtStart, report};
  }
  if (!report) return report;
  if (m_trace) m_trace->Cause(*report);
  if (m_json) m_json->Cause(*report);
  return report;
}

void RunFollower::ReportChangesOnly(std::function<bool()> noNews) {
  if (m_json) m_json->ReportChangesOnly(std::move(noNews));
}

void RunFollower::Result(bool done, const std::string& reason, std::optional<int> exitStatus,
                         std::optional<bool> recorded) {
  if (m_json) m_json->Result(done, reason, exitStatus, recorded);
}

// A cause not listed here gets no box, so a new one that needs its own has to be added.
bool RunFollower::CauseNeedsBox(const RunCauseReport& report) {
  switch (report.cause) {
    case RunCause::NoBootRequest:
    case RunCause::UnreadableAtBootRate:
    case RunCause::SilentMeter:
    case RunCause::RunTooLong:
    case RunCause::FinishedEarly:
    case RunCause::MeterRestarts:
      return true;
    default:
      return false;
  }
}

// Two of these causes also answer true in CauseNeedsBox, so for a stop by the user that answer
// alone does not settle whether to show a box.
bool RunFollower::CauseIsTheStop(const RunCauseReport& report) {
  return report.cause == RunCause::Stopped || report.cause == RunCause::NoBootRequest ||
         report.cause == RunCause::UnreadableAtBootRate;
}

std::string RunFollower::CauseText(const RunCauseReport& report) {
  return report.Headline() + (report.hint.empty() ? "" : ". " + report.hint);
}

}  // namespace qr
