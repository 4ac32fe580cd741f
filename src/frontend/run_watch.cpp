#include "frontend/run_watch.h"

#include <cstdio>

#include "platform/messages.h"
#include "platform/profile.h"

namespace qr {

WatchedPort::WatchedPort(std::unique_ptr<ISerialPort> inner) : m_inner(std::move(inner)) { Touch(); }

bool WatchedPort::Open(uint32_t port, const std::string& settings) {
  Touch();
  return m_inner->Open(port, settings);
}

size_t WatchedPort::Read(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  size_t n = m_inner->Read(buffer, capacity, waitMs);
  if (n > 0) Touch();
  if (n == 1) m_lastReply = buffer[0];
  return n;
}

size_t WatchedPort::Write(const uint8_t* data, size_t count) {
  size_t n = m_inner->Write(data, count);
  m_written += n;
  Touch();
  return n;
}

SteadyClock::time_point WatchedPort::LastActivity() const {
  return SteadyClock::time_point(SteadyClock::duration(m_lastActivity.load()));
}

void WatchedPort::Touch() { m_lastActivity = SteadyClock::now().time_since_epoch().count(); }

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

std::chrono::milliseconds SilenceLimitOf(const std::string& settingsFile) {
  constexpr int kLongestSeconds = 86400;
  const int seconds = GetPrivateProfileInt("UPDATE", "silence", 0, settingsFile);
  if (seconds < 1 || seconds > kLongestSeconds) return kDefaultSilence;
  return std::chrono::seconds(seconds);
}

bool SilenceBroken(SteadyClock::time_point lastActivity, std::chrono::milliseconds limit,
                   SteadyClock::time_point now) {
  return now - lastActivity > limit;
}

namespace {

std::string SecondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(limit).count());
  return text;
}

}  // namespace

std::string SilenceReason(std::chrono::milliseconds limit) {
  return "The meter sent nothing and took nothing for " + SecondsText(limit) + ": it stopped answering.";
}

void RunWatch::Begin() {
  m_stage = RunStage::Waiting;
}

void RunWatch::TakeStatus(uintptr_t code, uintptr_t /*value*/, const std::string& text) {
  if (code != STATUS_TEXT) return;
  if (std::optional<RunStage> stage = StageOfLogLine(text)) m_stage = *stage;
}

bool RunWatch::SilenceBroken(SteadyClock::time_point now) const {
  if (!m_port || m_stage == RunStage::Waiting) return false;
  return qr::SilenceBroken(m_port->LastActivity(), m_limit, now);
}

}  // namespace qr
