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

  // The last byte either way, or open: a meter still talking, whatever it says.
  SteadyClock::time_point LastActivity() const;
  // The last open or byte written: the updater's side of a run's activity.
  SteadyClock::time_point LastSent() const;
  uint8_t LastReply() const { return m_lastReply; }
  // Every byte handed to the line so far: a station tells a meter that took nothing by it.
  uint64_t BytesWritten() const { return m_written; }

 private:
  void Touch();
  void TouchSent();

  std::unique_ptr<ISerialPort> m_inner;
  std::atomic<SteadyClock::rep> m_lastActivity{0};
  std::atomic<SteadyClock::rep> m_lastSent{0};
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

// A run's activity: the updater's last open or write, or the last reply of the meter's that the
// run acted on, whichever came later.
SteadyClock::time_point LastRunActivity(const WatchedPort& port, const SharedState& app);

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
// The time a whole run may take from the meter's boot request at a crystal (an index of the
// crystal list): the longest image at the boot rate, its blocks' pauses, programming and the
// loaders, with room to spare. The station, the window and qr7430-flash keep this one limit.
std::chrono::milliseconds DefaultRunLimit(uintptr_t crystalIndex);

// A front end's view of one run: its stage from the worker's posts, the silence rule on its
// watched port and the whole run's time limit. Both apply once the meter has asked for loader 1:
// before that, the run waits for a meter to be switched on, as long as the user likes.
class RunWatch {
 public:
  void Attach(const WatchedPort* port, const SharedState* app) {
    m_port = port;
    m_app = app;
  }
  void SetSilenceLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  std::chrono::milliseconds SilenceLimit() const { return m_limit; }

  // Update was pressed: the run waits for the meter's boot request; once it has come, the run may
  // take `runLimit` (0: no limit).
  void Begin(std::chrono::milliseconds runLimit = {});
  // A worker status (STATUS_TEXT; others are ignored).
  void TakeStatus(uintptr_t code, uintptr_t value, const std::string& text);

  RunStage Stage() const { return m_stage.load(); }
  // The meter has begun its run and the run has been quiet past the limit.
  bool SilenceBroken(SteadyClock::time_point now = SteadyClock::now()) const;
  // The meter has begun its run longer ago than the run's limit.
  bool RunTooLong(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  // The worker's posts may reach the watch on the worker's thread (a terminal) while the front end
  // looks from its own.
  const WatchedPort* m_port = nullptr;
  const SharedState* m_app = nullptr;
  std::chrono::milliseconds m_limit = kDefaultSilence;
  std::atomic<std::chrono::milliseconds::rep> m_runLimit{0};
  std::atomic<RunStage> m_stage{RunStage::Waiting};
  std::atomic<SteadyClock::rep> m_bootRequestAt{0};
};

}  // namespace qr
