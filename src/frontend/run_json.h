#pragma once
// A run's events as JSON lines, for scripts and other front ends that follow a run without
// reading its text: one object per line, every line with the format's version, its time and its
// kind (README.md, "Following a run from a script"). The stream is shared by every port that
// writes to it (the station's ports write to one), and each port's lines name their port.
//
//   {"v":1,"t":0.000,"event":"start","port":"/dev/ttyUSB0","command":"update","tool":"..."}
//   {"v":1,"t":2.114,"event":"stage","port":"/dev/ttyUSB0","stage":"loader1"}
//   {"v":1,"t":9.870,"event":"result","port":"/dev/ttyUSB0","result":"done","exit":0}

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/run_cause.h"
#include "frontend/run_events.h"

namespace qr {

// The format's version, written in every line as "v". A script that meets another version stops
// rather than guess: a version changes only when a line's meaning does (new kinds and new fields
// may come within one version).
inline constexpr int kRunJsonVersion = 1;

// The lines' destination, written whole and flushed one by one, so that a reader sees each event
// as it happens. A failed write (a reader that has gone) is let go: the run never depends on it.
class JsonEventStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit JsonEventStream(std::FILE* out) : m_out(out) {}
  JsonEventStream(const JsonEventStream&) = delete;
  JsonEventStream& operator=(const JsonEventStream&) = delete;

  // {"v":1,"t":SECONDS,"event":KIND[,"port":PORT]FIELDS}: `port` empty leaves it out; `fields`
  // are members, each with its leading comma.
  void Write(std::string_view event, std::string_view port, const std::string& fields = {});
  // The last line has been written: nothing follows it, whatever a worker still under way reports.
  void Close();

 private:
  std::mutex m_mutex;
  std::FILE* m_out;
  bool m_closed = false;
  const Clock::time_point m_start = Clock::now();
};

// One port's run into the stream: its line settings, stages, sections, percents, log lines and
// boxes as the worker reports them, and what the front end adds (the run's start, its own log
// lines, the cause and the result).
class RunJson : public IRunEvents {
 public:
  // `run` is the run's cause watch, told each event before this: the stage and the sections the
  // meter asked for are its, not worked out again here.
  RunJson(JsonEventStream& stream, std::string port, const RunCauseWatch& run)
      : m_stream(stream), m_port(std::move(port)), m_run(run) {}

  void LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) override;
  void LineClosed() override {}
  void BytesRead(std::span<const uint8_t> bytes) override;
  void BytesWritten(std::span<const uint8_t>) override {}
  void LineHungUp() override;
  void Status(uintptr_t code, uintptr_t value, const std::string& text) override;
  void Box(const std::string& text, const std::string& caption) override;

  // The run starts on `device` with the crystal's text: it waits for the meter's boot request.
  void Begin(const std::string& device, const std::string& crystal);
  // A log line of the front end's own.
  void Log(const std::string& text);
  // The cause of a run that did not finish; the result names it.
  void Cause(const RunCauseReport& report);
  // The run's result: done, or failed with the cause named since Begin (if any) and `reason`.
  // `exitStatus`, when given, is the program's; `recorded`, when given, whether the station's
  // record holds the meter.
  void Result(bool done, const std::string& reason, std::optional<int> exitStatus = {},
              std::optional<bool> recorded = {});

  // "loader1", "loader2", "sections", "programming"; "waiting" before the boot request.
  static const char* StageId(RunStage stage);

  // For a front end that keeps trying a line (the station's ports, every second while a meter is
  // unplugged): a failed open or a box that repeats the last one written is no line of its own, so
  // that a port's state is told when it changes, not every second; and boxes are left out while
  // `noNews` says so (a meter unplugged after its run is done).
  void ReportChangesOnly(std::function<bool()> noNews);

 private:
  void Write(std::string_view event, const std::string& fields = {}) { m_stream.Write(event, m_port, fields); }

  JsonEventStream& m_stream;
  const std::string m_port;
  std::mutex m_mutex;  // the worker's thread and the front end's both tell
  const RunCauseWatch& m_run;
  bool m_running = false;
  RunStage m_stage = RunStage::Waiting;  // the last one written
  size_t m_sections = 0;                 // the sections asked for written so far
  int m_percent = -1;
  std::optional<RunCauseReport> m_cause;
  bool m_changesOnly = false;
  std::function<bool()> m_noNews;
  std::string m_lastFailedOpen;  // the fields of the last failed open written, until an open works
  std::string m_lastBox;         // the fields of the last box written, until an open works
};

}  // namespace qr
