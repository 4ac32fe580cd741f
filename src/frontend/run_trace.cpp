#include "frontend/run_trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "frontend/json_text.h"
#include "platform/file_io.h"
#include "platform/messages.h"

namespace qr {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string HexOf(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "-";
  return LowerHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Create(const std::string& path, const std::string& program, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::fprintf(file, "# qr7430 trace 1\n# started %s by %s\n", stamp, program.c_str());
  std::fflush(file);
  return std::unique_ptr<TraceFile>(new TraceFile(file));
}

TraceFile::~TraceFile() { std::fclose(m_file); }

void TraceFile::Write(const std::string& port, const std::string& eventAndFields) {
  const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.6f ", seconds);
  std::string line = time + port + " " + eventAndFields + "\n";
  std::lock_guard lock(m_mutex);
  std::fwrite(line.data(), 1, line.size(), m_file);
  std::fflush(m_file);
}

std::string RunTrace::EscapeTraceText(const std::string& text, bool lastField) {
  if (text.empty()) return "-";
  if (text == "-") return "\\x2d";  // not the empty text
  std::string out;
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

void RunTrace::LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) {
  m_file.Write(m_port, "open " + std::to_string(port) + " " + EscapeTraceText(settings, false) +
                           (opened ? " ok" : " failed " + EscapeTraceText(error)));
}

void RunTrace::LineClosed() { m_file.Write(m_port, "close"); }

void RunTrace::BytesRead(std::span<const uint8_t> bytes) { m_file.Write(m_port, "rx " + HexOf(bytes)); }

void RunTrace::BytesWritten(std::span<const uint8_t> bytes) { m_file.Write(m_port, "tx " + HexOf(bytes)); }

void RunTrace::LineHungUp() { m_file.Write(m_port, "hangup"); }

void RunTrace::Status(uintptr_t code, uintptr_t value, const std::string& text) {
  switch (code) {
    case STATUS_PORT: return m_file.Write(m_port, "status port " + std::to_string(value));
    case STATUS_TEXT: return m_file.Write(m_port, "status text " + EscapeTraceText(text));
    case STATUS_PROGRESS: return m_file.Write(m_port, "status progress " + std::to_string(value));
    case STATUS_DONE: return m_file.Write(m_port, "status done");
    case STATUS_ERROR: return m_file.Write(m_port, "status error " + EscapeTraceText(text));
    default: return m_file.Write(m_port, "status " + std::to_string(code) + " " + std::to_string(value));
  }
}

void RunTrace::Box(const std::string& text, const std::string& caption) {
  m_file.Write(m_port, "box " + EscapeTraceText(caption, false) + " " + EscapeTraceText(text));
}

void RunTrace::Log(const std::string& text) { m_file.Write(m_port, "log " + EscapeTraceText(text)); }

void RunTrace::Cause(const RunCauseReport& report) {
  m_file.Write(m_port, std::string("cause ") + report.Id() + " " + EscapeTraceText(report.hint));
}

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

std::optional<std::vector<TraceEvent>> ReadTrace(const std::string& path, std::string& error) {
  InputFile file;
  if (!file.Open(path)) {
    error = path + ": " + file.Reason();
    return std::nullopt;
  }
  LineReader lines(file);
  std::vector<TraceEvent> events;
  size_t number = 0;
  for (std::string_view text; lines.Next(text);) {
    ++number;
    if (text.empty() || text[0] == '#') continue;
    TraceEvent e;
    e.lineNumber = number;
    std::istringstream fields{std::string(text)};
    if (!(fields >> e.seconds >> e.port >> e.kind)) {
      error = path + ", line " + std::to_string(number) + ": no trace event: " + std::string(text.substr(0, 80));
      return std::nullopt;
    }
    std::getline(fields >> std::ws, e.fields);
    events.push_back(std::move(e));
  }
  if (lines.Failed()) {
    error = path + ": " + file.Reason();
    return std::nullopt;
  }
  return events;
}

}  // namespace qr
