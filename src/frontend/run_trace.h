#pragma once
// The trace of runs: every byte both ways with a monotonic time, every line setting, every status
// and box of the worker, and the cause of a run that failed. One line per event, readable by a
// person and parsed back by the simulated meter's replay (docs/FORMATS.md, "The trace").
//
//   # qr7430 trace 1
//   # started 2026-12-16T13:55:41Z by qr7430-flash update
//   0.000000 1 open 115200,N,8,1 ok
//   0.512301 1 rx 57
//   0.512877 1 tx 18
//
// Each event line: seconds since the trace began, the port's label, the event, its fields.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/run_cause.h"
#include "frontend/run_events.h"

namespace qr {

// The file, shared by every port that writes to it (the station writes one for all its ports).
class TraceFile {
 public:
  using Clock = std::chrono::steady_clock;
  using FailureReport = std::function<void(const std::string& text)>;

  // Opens (creates or truncates) `path` and writes the header. Nothing when it cannot, or when the
  // header cannot be written (a full disk): `error` says why.
  static std::unique_ptr<TraceFile> Create(const std::string& path, const std::string& program, std::string& error);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // One event line, whole, with its time. Written through at once: a trace of a program that was
  // killed ends with the last event before it. After a write that failed nothing more is written:
  // a trace with a hole in it would replay another run.
  void Write(const std::string& port, const std::string& eventAndFields);

  // Where a front end hears, once, that the trace could not be written (a full disk): the text to
  // show, "The trace could not be written: PATH: reason ...". Called on the thread whose write
  // failed, without the file's lock; at once when that happened before. An empty one stops it.
  void OnFailure(FailureReport report);

 private:
  TraceFile(int fd, std::string path, size_t size) : m_fd(fd), m_path(std::move(path)), m_size(size) {}
  void Fail(int error);

  std::mutex m_mutex;
  const int m_fd;
  const std::string m_path;
  size_t m_size;           // under m_mutex: the bytes written whole
  bool m_failed = false;   // under m_mutex
  std::string m_failure;   // under m_mutex: the text, until it has been told
  FailureReport m_report;  // under m_mutex
  const Clock::time_point m_start = Clock::now();
};

// One port's events into a trace file.
class RunTrace : public IRunEvents {
 public:
  RunTrace(TraceFile& file, std::string port) : m_file(file), m_port(EscapeTraceText(port, false)) {}

  void LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) override;
  void LineClosed() override;
  void BytesRead(std::span<const uint8_t> bytes) override;
  void BytesWritten(std::span<const uint8_t> bytes) override;
  void LineHungUp() override;
  void Status(uintptr_t code, uintptr_t value, const std::string& text) override;
  void Box(const std::string& text, const std::string& caption) override;
  // The front end's own: a log line of its sequences, and the cause of a run that failed.
  void Log(const std::string& text);
  void Cause(const RunCauseReport& report);

  // A text field: bytes below 0x20, 0x7F and a backslash as \xNN, and a blank too unless the field
  // ends the line; the rest as it is. An empty text is "-".
  static std::string EscapeTraceText(const std::string& text, bool lastField = true);

 private:
  TraceFile& m_file;
  const std::string m_port;
};

std::string UnescapeTraceText(const std::string& text);

// One event line of a trace, parsed.
struct TraceEvent {
  size_t lineNumber = 0;
  double seconds = 0;
  std::string port;
  std::string kind;    // open, close, rx, tx, hangup, status, box, log, cause
  std::string fields;  // the rest of the line, as written

  // The bytes of rx and tx.
  std::vector<uint8_t> Bytes() const;
  // The line as it stands in the trace, without its time: what a replay compares.
  std::string WithoutTime() const { return port + " " + kind + (fields.empty() ? "" : " " + fields); }
};

// Reads a trace (a regular file; lines up to 64 KiB, which a block of 2,048 bytes in hex is far
// from); nothing when it cannot be read or a line is no event (`error` says which).
std::optional<std::vector<TraceEvent>> ReadTrace(const std::string& path, std::string& error);

}  // namespace qr
