/*
 * Records when a run last moved and judges from that whether it has gone quiet or lasted too long.
 * WatchedPort stamps times into atomics while the worker reads and writes; RunWatch takes the
 * stage from the worker's STATUS_TEXT lines and weighs both when a front end asks. Neither verdict
 * can be true in the Waiting stage, so Begin has to come before each run's first line, and
 * TakeStatus has to be given those lines. The limits themselves come from a settings file and from
 * the boot rate of the crystal.
 */
#include "frontend/run_watch.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "image/flash_image.h"
#include "platform/messages.h"
#include "platform/profile.h"
#include "worker/protocol.h"

namespace qr {

// Without a first stamp the times would stand at the clock's zero, and the silence up to now would
// look far too long.
WatchedPort::WatchedPort(std::unique_ptr<ISerialPort> inner) : m_inner(std::move(inner)) { TouchSent(); }

bool WatchedPort::Open(uint32_t port, const std::string& settings) {
  TouchSent();
  return m_inner->Open(port, settings);
}

size_t WatchedPort::Read(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  size_t n = m_inner->Read(buffer, capacity, waitMs);
  if (n > 0) Touch();
  // Only a read of exactly one byte is taken for a reply; longer reads leave the last letter in
  // place for StageName.
  if (n == 1) m_lastReply = buffer[0];
  return n;
}

size_t WatchedPort::Write(const uint8_t* data, size_t count) {
  size_t n = m_inner->Write(data, count);
  m_written += n;
  TouchSent();
  return n;
}

namespace {

// The atomics hold plain tick counts; this turns one back into a time.
SteadyClock::time_point TimeOf(SteadyClock::rep ticks) { return SteadyClock::time_point(SteadyClock::duration(ticks)); }

}  // namespace

SteadyClock::time_point WatchedPort::LastActivity() const { return TimeOf(m_lastActivity.load()); }
SteadyClock::time_point WatchedPort::LastSent() const { return TimeOf(m_lastSent.load()); }

void WatchedPort::Touch() { m_lastActivity = SteadyClock::now().time_since_epoch().count(); }

void WatchedPort::TouchSent() {
  Touch();
  // Takes over the time Touch has just stored, so that one write gives both stamps the same value.
  m_lastSent = m_lastActivity.load();
}

SteadyClock::time_point LastRunActivity(const WatchedPort& port, const SharedState& app) {
  // LastSent, not LastActivity: bytes that arrive without the run acting on them do not put off
  // the silence rule.
  return std::max(port.LastSent(), app.RunHeard());
}

// Only the number at the start counts. Other lines give nothing, and RunWatch::TakeStatus then
// keeps the stage it has.
std::optional<RunStage> StageOfLogLine(const std::string& text) {
  if (text.starts_with("1.")) return RunStage::Loader1;
  if (text.starts_with("2.")) return RunStage::Loader2;
  if (text.starts_with("3.")) return RunStage::Sections;
  if (text.starts_with("4.")) return RunStage::Programming;
  return std::nullopt;
}

std::string StageName(RunStage stage, uint8_t lastReply) {
  switch (stage) {
    case RunStage::Waiting: return "waiting";
    case RunStage::Loader1: return "loader 1";
    case RunStage::Loader2: return "loader 2";
    case RunStage::Sections:
      // Between the parameter block and the first section the meter has asked for none yet.
      if (lastReply == 'A' || lastReply == 'C' || lastReply == 'F' || lastReply == 'B' || lastReply == 'E')
        return std::string("section ") + static_cast<char>(lastReply);
      return "parameters";
    case RunStage::Programming: return "programming";
  }
  return {};
}

// "60" gives 60 s and "0" switches the rule off. "2" gives the default with "silence=2 is under 4
// s: 30 s used", and "abc" gives it with "silence=abc is no limit: 30 s used". A missing or empty
// value gives the default without a problem.
SilenceSetting SilenceSettingOf(const std::string& settingsFile) {
  constexpr long kLongestSeconds = 86400;
  const std::string text = GetPrivateProfileString("UPDATE", "silence", "", settingsFile);
  if (text.empty()) return {};
  long seconds = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number has to reach the end of the text, so "30s" is refused rather than read as 30.
  const bool number = error == std::errc() && end == text.data() + text.size() && seconds >= 0;
  // Comes before the test against the shortest limit, which 0 would fail.
  if (number && seconds == 0) return {std::chrono::milliseconds(0), {}};
  const long shortest = static_cast<long>(kShortestSilence.count() / 1000);
  if (number && seconds >= shortest && seconds <= kLongestSeconds) return {std::chrono::seconds(seconds), {}};
  // One row of the window's log: the key, why, and what holds instead.
  const std::string used = ": " + std::to_string(kDefaultSilence.count() / 1000) + " s used";
  if (number && seconds < shortest)
    return {kDefaultSilence, "silence=" + text + " is under " + std::to_string(shortest) + " s" + used};
  return {kDefaultSilence, "silence=" + text.substr(0, 6) + " is no limit" + used};
}

bool SilenceBroken(SteadyClock::time_point lastActivity, std::chrono::milliseconds limit,
                   SteadyClock::time_point now) {
  // A silence of exactly `limit` does not break the rule yet.
  return limit.count() > 0 && now - lastActivity > limit;
}

// Adds up sending, pauses, programming and loaders. At 9600 baud, for example, a block of 2,048
// bytes takes 2048 * 10 / 9600 = 2.13 s on the line and 0.3 s of pause.
std::chrono::milliseconds DefaultRunLimit(uintptr_t crystalIndex) {
  constexpr double kFlashBlocks = CFlashImage::kImageSize / 2048.0;
  constexpr double kBlockPauseSeconds = 0.3;
  constexpr double kProgrammingSeconds = 16 * 10;
  constexpr double kLoadersSeconds = 10;
  // atof reads the number at the start of the settings and ignores what follows it. A crystal
  // without boot settings is reckoned at 9600.
  const double bootRate = std::atof(BootSettings(crystalIndex).value_or("9600").c_str());
  const double lineSeconds = CFlashImage::kImageSize * 10.0 / bootRate;  // 10 bits a byte on the line
  const double seconds = lineSeconds + kFlashBlocks * kBlockPauseSeconds + kProgrammingSeconds + kLoadersSeconds;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

namespace {

std::string SecondsText(std::chrono::milliseconds limit) {
  char text[32];
  // %g drops needless zeros: 30000 ms gives "30 s", 4500 ms gives "4.5 s".
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(limit).count());
  return text;
}

}  // namespace

std::string SilenceReason(std::chrono::milliseconds limit) {
  return "The meter sent nothing and took nothing for " + SecondsText(limit) + ": it stopped answering.";
}

// The old boot request time may stay: nothing looks at it while the stage is Waiting.
void RunWatch::Begin(std::chrono::milliseconds runLimit) {
  m_runLimit = runLimit.count();
  m_stage = RunStage::Waiting;
}

void RunWatch::TakeStatus(uintptr_t code, uintptr_t /*value*/, const std::string& text) {
  if (code != STATUS_TEXT) return;
  std::optional<RunStage> stage = StageOfLogLine(text);
  if (!stage) return;
  // Stored before the stage changes, since another thread that sees the new stage reckons with
  // this time at once. Later stages leave it alone, so the limit covers the whole run.
  if (m_stage == RunStage::Waiting) m_bootRequestAt = SteadyClock::now().time_since_epoch().count();
  m_stage = *stage;
}

bool RunWatch::SilenceBroken(SteadyClock::time_point now) const {
  // A watch with no port or state attached has nothing to measure and never reports silence.
  if (!m_port || !m_app || m_stage == RunStage::Waiting) return false;
  return qr::SilenceBroken(LastRunActivity(*m_port, *m_app), m_limit, now);
}

// Needs no attached port, only the stage and the time of the boot request; a limit of 0 switches
// it off.
bool RunWatch::RunTooLong(SteadyClock::time_point now) const {
  const std::chrono::milliseconds limit(m_runLimit.load());
  if (limit.count() <= 0 || m_stage == RunStage::Waiting) return false;
  return now - TimeOf(m_bootRequestAt.load()) > limit;
}

}  // namespace qr
