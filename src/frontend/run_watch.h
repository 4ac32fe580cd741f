#pragma once
// A run as every front end follows it: where it is (loader 1, loader 2, a section, programming)
// and the silence rule. The window, the station and the command line keep the same rule and the
// same words for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace qr {

using SteadyClock = std::chrono::steady_clock;

// The longest time a correct run goes without a byte on the line either way. While a section is
// sent the updater writes a block every 0.3 s; the longest quiet times are the pause after loader
// 1 (2.3 s at 4M) plus its line time (1.1 s at 8M), and the meter programming one sixteenth of
// its flash between two progress bytes (64 KiB: erasing and writing take well under 10 s). 30 s
// is three times that, and short enough that a technician sees a dead meter while still at the
// bench.
inline constexpr std::chrono::milliseconds kDefaultSilence{30000};

// The serial port with what a run's watcher looks at: when the line last carried a byte either
// way, and the last reply of one byte (the section letter the meter asked for). It decorates the
// worker's port; the worker writes and reads, any other thread may look.
class WatchedPort : public ISerialPort {
 public:
  explicit WatchedPort(std::unique_ptr<ISerialPort> inner);

  void SetNotifyThread(ThreadId thread) override { m_inner->SetNotifyThread(thread); }
  bool Open(uint32_t port, const std::string& settings) override;
  void Close() override { m_inner->Close(); }
  bool IsOpen() const override { return m_inner->IsOpen(); }
  size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  size_t Write(const uint8_t* data, size_t count) override;
  bool WaitUntilSent(unsigned maxMs) override { return m_inner->WaitUntilSent(maxMs); }
  bool HungUp() const override { return m_inner->HungUp(); }
  std::string DeviceOf(uint32_t port) const override { return m_inner->DeviceOf(port); }
  std::string LastError() const override { return m_inner->LastError(); }

  SteadyClock::time_point LastActivity() const;
  uint8_t LastReply() const { return m_lastReply; }
  // Every byte handed to the line so far: a station tells a meter that took nothing by it.
  uint64_t BytesWritten() const { return m_written; }

 private:
  void Touch();

  std::unique_ptr<ISerialPort> m_inner;
  std::atomic<SteadyClock::rep> m_lastActivity{0};
  std::atomic<uint8_t> m_lastReply{0};
  std::atomic<uint64_t> m_written{0};
};

// Where a run is, as the worker's own log lines mark it.
enum class RunStage { Waiting, Loader1, Loader2, Sections, Programming };

// The stage a worker's log line begins ("1.Loading loader 1..." begins loader 1), if any.
std::optional<RunStage> StageOfLogLine(const std::string& text);
// The stage in a few words: "waiting", "loader 1", "loader 2", "parameters", "section F",
// "programming". `lastReply` names the section the meter asked for last.
std::string StageName(RunStage stage, uint8_t lastReply);

// The silence rule's limit from a settings file: [UPDATE] silence, in seconds from 1 to a day;
// kDefaultSilence when the key is missing or out of range.
std::chrono::milliseconds SilenceLimitOf(const std::string& settingsFile);
// The silence rule: the line carried nothing either way for longer than `limit`.
bool SilenceBroken(SteadyClock::time_point lastActivity, std::chrono::milliseconds limit,
                   SteadyClock::time_point now = SteadyClock::now());
// The one-line reason a station's record keeps for a silent meter.
std::string SilenceReason(std::chrono::milliseconds limit);

// A front end's view of one run: its stage and percentage from the worker's posts, and the
// silence rule on its watched port. The rule applies once the meter has asked for loader 1: before
// that, the run waits for a meter to be switched on, as long as the user likes.
class RunWatch {
 public:
  void Attach(const WatchedPort* port) { m_port = port; }
  void SetSilenceLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  std::chrono::milliseconds SilenceLimit() const { return m_limit; }

  // Update was pressed: the run waits for the meter's boot request.
  void Begin();
  // A worker status (STATUS_TEXT, STATUS_PROGRESS; others are ignored).
  void TakeStatus(uintptr_t code, uintptr_t value, const std::string& text);

  RunStage Stage() const { return m_stage.load(); }
  // The meter has begun its run and the line has been quiet past the limit.
  bool SilenceBroken(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  // The worker's posts may reach the watch on the worker's thread (a terminal) while the front end
  // looks from its own.
  const WatchedPort* m_port = nullptr;
  std::chrono::milliseconds m_limit = kDefaultSilence;
  std::atomic<RunStage> m_stage{RunStage::Waiting};
};

}  // namespace qr
