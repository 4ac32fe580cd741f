/*
 * Turns the events of a run into lines of text and reads such a trace back into events. RunTrace
 * formats each callback as an event name with its fields and hands it to TraceFile::Write, which
 * adds time and port label and appends the line under one lock, so several ports can share a file.
 * Free text is escaped on the way out so that a line can be split at blanks again. ReadTrace does
 * that splitting but leaves the fields as written, for TraceEvent::Bytes and UnescapeTraceText to
 * decode. The first write that fails ends the trace for good.
 */
#include "frontend/run_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "frontend/json_text.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/number_text.h"

namespace qr {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// No bytes become "-", so that the line still has its field; IsHex and TraceEvent::Bytes take the
// same sign back.
std::string HexOf(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "-";
  return LowerHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns -1 for anything but a hex digit. Capitals count too, although HexOf writes small
// letters.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ReadTrace compares the first line with this text, so a change here makes it refuse the traces
// already written.
constexpr std::string_view kTraceHeader = "# qr7430 trace 1";

// Every byte of `text`, or the reason it could not all be written.
int WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    // A signal came before any byte was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno; EIO stands for it, so that the loop ends and the caller
    // still sees a failure rather than 0.
    if (n <= 0) return n < 0 ? errno : EIO;
    // A write may take only part of the text; the next turn goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Create(const std::string& path, const std::string& program, std::string& error) {
  // An earlier trace at this path is emptied. O_NOCTTY keeps a path that names a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // later.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  // A header that does not fit (a full disk) ends the front end's start, as a trace that cannot
  // be opened does: nothing has been sent to a meter yet.
  const std::string header = std::string(kTraceHeader) + "\n# started " + stamp + " by " + program + "\n";
  // No TraceFile owns the descriptor yet, so this path has to close it itself.
  if (const int failed = WriteWhole(fd, header)) {
    error = path + ": " + std::strerror(failed);
    close(fd);
    return nullptr;
  }
  // The size of the header is the first length that Write may cut back to. The clock of the event
  // times starts here too, in the constructor.
  return std::unique_ptr<TraceFile>(new TraceFile(fd, path, header.size()));
}

TraceFile::~TraceFile() { close(m_fd); }

void TraceFile::Write(const std::string& port, const std::string& eventAndFields) {
  // Time and line are made before the lock is taken, which keeps the lock to the write itself.
  // Lines of two ports may therefore stand in an order slightly different from their times.
  const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
  const std::string line = FixedDecimal(seconds, 6) + " " + port + " " + eventAndFields + "\n";
  FailureReport report;
  std::string text;
  {
    std::lock_guard lock(m_mutex);
    if (m_failed) return;
    const int error = WriteWhole(m_fd, line);
    if (!error) {
      // Counted only after the whole line is out, so m_size is always the end of a complete line,
      // the place to cut back to.
      m_size += line.size();
      return;
    }
    // No half line at the end: a reader would take it for an event. A device such as /dev/full
    // has no size to cut back to; nothing more is written either way.
    [[maybe_unused]] const int cut = ftruncate(m_fd, static_cast<off_t>(m_size));
    Fail(error);
    // With nobody listening the text stays in m_failure, and OnFailure tells it as soon as a
    // listener comes.
    if (!m_report) return;
    // Copied so that it can be called after the lock is released: a listener that calls Write or
    // OnFailure would otherwise block on the mutex its own thread holds.
    report = m_report;
    // Emptying m_failure is what makes the report come once: OnFailure finds nothing left to tell.
    text = std::exchange(m_failure, {});
  }
  report(text);
}

// The caller holds m_mutex. Once m_failed is set it is never cleared, so each later Write returns
// at once.
void TraceFile::Fail(int error) {
  m_failed = true;
  m_failure = "The trace could not be written: " + m_path + ": " + std::strerror(error) +
              ". It ends there; the run goes on without it.";
}

void TraceFile::OnFailure(FailureReport report) {
  std::string text;
  {
    std::lock_guard lock(m_mutex);
    m_report = std::move(report);
    // An empty listener leaves an untold failure in place for the next one.
    if (!m_report || m_failure.empty()) return;
    text = std::exchange(m_failure, {});
    report = m_report;
  }
  report(text);
}

// With lastField false, "a b" becomes "a\x20b", so NextField sees one field; as the last field it
// stays "a b".
std::string RunTrace::EscapeTraceText(const std::string& text, bool lastField) {
  if (text.empty()) return "-";
  if (text == "-") return "\\x2d";  // not the empty text
  std::string out;
  // Unsigned, because a byte such as 0xC3 could be negative as a plain char and would then pass
  // for a control character; UTF-8 text stays readable.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\' || (c == ' ' && !lastField)) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Undoes EscapeTraceText: "\x2d" gives "-", while a bare "-" gives the empty text. A backslash
// that begins no complete escape, as in "\x4", is kept as it stands.
std::string UnescapeTraceText(const std::string& text) {
  if (text == "-") return {};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
        HexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The settings have their blanks escaped because a result follows them; the reason of a failure
// ends the line and keeps its blanks.
void RunTrace::LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) {
  m_file.Write(m_port, "open " + std::to_string(port) + " " + EscapeTraceText(settings, false) +
                           (opened ? " ok" : " failed " + EscapeTraceText(error)));
}

void RunTrace::LineClosed() { m_file.Write(m_port, "close"); }

void RunTrace::BytesRead(std::span<const uint8_t> bytes) { m_file.Write(m_port, "rx " + HexOf(bytes)); }

void RunTrace::BytesWritten(std::span<const uint8_t> bytes) { m_file.Write(m_port, "tx " + HexOf(bytes)); }

void RunTrace::LineHungUp() { m_file.Write(m_port, "hangup"); }

// Each known code writes only the arguments it uses, under a name; an unknown one keeps both
// numbers but not its text.
void RunTrace::Status(uintptr_t code, uintptr_t value, const std::string& text) {
  switch (code) {
    case STATUS_PORT: return m_file.Write(m_port, "status port " + std::to_string(value));
    case STATUS_TEXT: return m_file.Write(m_port, "status text " + EscapeTraceText(text));
    case STATUS_PROGRESS: return m_file.Write(m_port, "status progress " + std::to_string(value));
    case STATUS_DONE: return m_file.Write(m_port, "status done");
    case STATUS_ERROR: return m_file.Write(m_port, "status error " + EscapeTraceText(text));
    case STATUS_FAILED:
      return m_file.Write(m_port, "status failed " + std::to_string(value) + " " + EscapeTraceText(text));
    default: return m_file.Write(m_port, "status " + std::to_string(code) + " " + std::to_string(value));
  }
}

// The caption goes first with its blanks escaped, so that the longer text can end the line and
// stay readable.
void RunTrace::Box(const std::string& text, const std::string& caption) {
  m_file.Write(m_port, "box " + EscapeTraceText(caption, false) + " " + EscapeTraceText(text));
}

void RunTrace::Log(const std::string& text) { m_file.Write(m_port, "log " + EscapeTraceText(text)); }

void RunTrace::Cause(const RunCauseReport& report) {
  m_file.Write(m_port, std::string("cause ") + report.Id() + " " + EscapeTraceText(report.hint));
}

// Takes two digits at a time, so "5718" gives 0x57 and 0x18. It stops at the first pair that is no
// hex and ignores an odd last digit; ReadTrace has already refused both in rx and tx events.
std::vector<uint8_t> TraceEvent::Bytes() const {
  std::vector<uint8_t> bytes;
  if (fields == "-") return bytes;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const int hi = HexValue(fields[i]), lo = HexValue(fields[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

namespace {

// Must hold each event name RunTrace writes: a name missing here makes ReadTrace refuse the whole
// trace.
constexpr std::string_view kEventKinds[] = {"open", "close", "rx", "tx", "hangup", "status", "box", "log", "cause"};

// The next field of `text` after the blanks before it; `text` keeps the rest.
std::string_view NextField(std::string_view& text) {
  // Both searches give npos when they find nothing; cut to the size, they make an exhausted text
  // yield an empty field.
  const size_t begin = std::min(text.find_first_not_of(" \t"), text.size());
  const size_t end = std::min(text.find_first_of(" \t", begin), text.size());
  const std::string_view field = text.substr(begin, end - begin);
  text.remove_prefix(end);
  return field;
}

bool IsHex(std::string_view text) {
  if (text == "-") return true;
  if (text.empty() || text.size() % 2) return false;
  for (char c : text)
    if (HexValue(c) < 0) return false;
  return true;
}

// Why `text` is no event line of a trace; empty when it is one (then in `e`).
std::string ParseEvent(std::string_view text, TraceEvent& e) {
  // Lets a trace saved with CR LF line ends be read; the CR would otherwise end up in the fields.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Each call eats the front of `text`, so the order of these three is the order of the fields in
  // the line.
  const std::string_view seconds = NextField(text), port = NextField(text), kind = NextField(text);
  const std::optional<double> time = ParseDecimal(seconds);
  // The test for a finite number is needed as well: NaN is not below 0 and would pass.
  if (!time || !std::isfinite(*time) || *time < 0 || port.empty() || kind.empty()) return "no trace event";
  if (std::find(std::begin(kEventKinds), std::end(kEventKinds), kind) == std::end(kEventKinds))
    return "no event of a trace of version 1: \"" + std::string(kind.substr(0, 20)) + "\"";
  e.seconds = *time;
  e.port = port;
  e.kind = kind;
  e.fields = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
  if ((kind == "rx" || kind == "tx") && !IsHex(e.fields)) return "the bytes of " + e.kind + " are no hex";
  return {};
}

}  // namespace

// All or nothing: one bad line gives up the events read before it, so a caller never gets part of
// a trace.
std::optional<std::vector<TraceEvent>> ReadTrace(const std::string& path, std::string& error) {
  InputFile file;
  if (!file.Open(path)) {
    error = path + ": " + file.Reason();
    return std::nullopt;
  }
  LineReader lines(file);
  std::vector<TraceEvent> events;
  size_t number = 0;
  const auto refuse = [&](size_t line, const std::string& why) {
    error = path + ", line " + std::to_string(line) + ": " + why;
    return std::nullopt;
  };
  for (std::string_view text; lines.Next(text);) {
    ++number;
    if (number == 1 && text != kTraceHeader && text != std::string(kTraceHeader) + "\r")
      return refuse(1, "no trace of this program: its first line is not \"" + std::string(kTraceHeader) + "\"");
    // The header passes here as a comment too, after its check above.
    if (text.empty() || text[0] == '#') continue;
    TraceEvent e;
    e.lineNumber = number;
    if (const std::string why = ParseEvent(text, e); !why.empty())
      return refuse(number, why + ": " + std::string(text.substr(0, 80)));
    events.push_back(std::move(e));
  }
  // Next also ends the loop when reading fails, so this comes before the tests for an empty trace,
  // which would give the wrong reason.
  if (lines.Failed()) {
    error = path + ": " + file.Reason();
    return std::nullopt;
  }
  if (number == 0) return refuse(1, "no trace: the file is empty");
  // A replay of nothing would pass without having checked anything.
  if (events.empty()) return refuse(number + 1, "the trace ends before its first event");
  return events;
}

}  // namespace qr
