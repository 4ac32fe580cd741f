#include "station/station_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "frontend/json_text.h"
#include "platform/file_io.h"
#include "station/sha256.h"

namespace qr::cli {
namespace {

std::string UtcTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char withMs[48];
  std::snprintf(withMs, sizeof withMs, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return withMs;
}

// {"format":2,"seq":...,"station":...,"operator":...,"tool":..., without the closing brace.
std::string LedgerStart(const LedgerPlace& place) {
  return "{\"format\":" + std::to_string(kRecordFormat) + ",\"seq\":" + std::to_string(place.seq) + "," +
         JsonField("station", place.station) + "," + JsonField("operator", place.operatorName) + "," +
         JsonField("tool", place.tool);
}

}  // namespace

std::string LineSha256(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return Sha256Of(line);
}

std::string RecordLine(const MeterRecord& meter, const std::vector<FirmwareFile>& files, const LedgerPlace& place) {
  std::string files_;
  for (const FirmwareFile& f : files) {
    if (!files_.empty()) files_ += ",";
    files_ += "{" + JsonField("path", f.path) + ",\"sha256\":" + JsonText(f.sha256) + "}";
  }
  return LedgerStart(place) + ",\"started\":" + JsonText(UtcTime(meter.started)) +
         ",\"ended\":" + JsonText(UtcTime(meter.ended)) + "," + JsonField("port", meter.port) + "," +
         JsonField("device", meter.device) + ",\"variant\":" + JsonText(std::string(1, meter.variant)) +
         ",\"crystal\":" + JsonText(meter.crystal) + ",\"files\":[" + files_ +
         "],\"image_sha256\":" + JsonText(meter.imageSha256) +
         ",\"result\":" + (meter.done ? "\"done\"" : "\"failed\"") + "," + JsonField("reason", meter.reason) +
         ",\"cause\":" + JsonText(meter.cause) + ",\"prev\":" + JsonText(place.prev) + "}\n";
}

std::string CutLine(const LedgerPlace& place, uint64_t line, uint64_t bytes, std::chrono::system_clock::time_point at) {
  return LedgerStart(place) + ",\"noted\":" + JsonText(UtcTime(at)) + ",\"cut_line\":" + std::to_string(line) +
         ",\"cut_bytes\":" + std::to_string(bytes) + ",\"prev\":" + JsonText(place.prev) + "}\n";
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool aExists = stat(a.c_str(), &sa) == 0, bExists = stat(b.c_str(), &sb) == 0;
  if (aExists && bExists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (aExists != bExists) return false;
  std::error_code error;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, error);
  return !error && ca == cb;
}

RecordFile::~RecordFile() {
  if (m_fd >= 0) close(m_fd);
}

bool RecordFile::Open(const std::string& path, std::string& reason) {
  // A FIFO without a reader would hold the station in open() or in its first write, past every
  // stop signal; the check before and the non-blocking open close both doors.
  reason = NotARegularFile(path);
  if (!reason.empty()) return false;
  m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (m_fd < 0) {
    reason = errno == ENXIO ? "is not a regular file" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
    return false;
  }
  return ReadChain(reason);
}

void RecordFile::SetIdentity(std::string station, std::string operatorName, std::string tool) {
  std::lock_guard lock(m_mutex);
  m_next.station = std::move(station);
  m_next.operatorName = std::move(operatorName);
  m_next.tool = std::move(tool);
}

// The next line's number and the hash of the last line. A last line without its line feed (a
// line written by something else, or a disk that kept half a write) is ended first, so that the
// next record starts a line of its own and the chain goes on from the bytes as they are.
bool RecordFile::ReadChain(std::string& reason) {
  std::string last;
  uint64_t lines = 0;
  char chunk[64 * 1024];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(m_fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    offset += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (!last.empty() && last.back() == '\n') last.clear();
      last += chunk[i];
      if (chunk[i] == '\n') ++lines;
    }
  }
  if (!last.empty() && last.back() != '\n') {
    if (!WriteWhole("\n", reason)) return false;
    ++lines;
  }
  m_next.seq = lines + 1;
  m_next.prev = last.empty() ? std::string() : LineSha256(last);
  return true;
}

bool RecordFile::WriteWhole(std::string_view bytes, std::string& reason) {
  struct stat st {};
  const off_t before = fstat(m_fd, &st) == 0 ? st.st_size : -1;
  // O_APPEND puts the whole line at the end in one step; a short write is finished before
  // anything else is written, and a failure cuts the file back to the lines it held.
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(m_fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "nothing was written";
      if (before >= 0 && ftruncate(m_fd, before) != 0) reason += "; a part of the line may be left";
      return false;
    }
    written += static_cast<size_t>(n);
  }
  if (fdatasync(m_fd) != 0 && errno != EINVAL) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

bool RecordFile::Append(const MeterRecord& meter, const std::vector<FirmwareFile>& files, std::string& reason) {
  std::lock_guard lock(m_mutex);
  const std::string line = RecordLine(meter, files, m_next);
  if (!WriteWhole(line, reason)) return false;
  ++m_next.seq;
  m_next.prev = LineSha256(line);
  return true;
}

}  // namespace qr::cli
