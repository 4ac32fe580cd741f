#include "station/station_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qr::cli {
namespace {

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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

}  // namespace

std::string RecordLine(const MeterRecord& meter, const std::vector<FirmwareFile>& files) {
  std::string files_;
  for (const FirmwareFile& f : files) {
    if (!files_.empty()) files_ += ",";
    files_ += "{\"path\":" + JsonText(f.path) + ",\"sha256\":" + JsonText(f.sha256) + "}";
  }
  return "{\"started\":" + JsonText(UtcTime(meter.started)) + ",\"ended\":" + JsonText(UtcTime(meter.ended)) +
         ",\"port\":" + JsonText(meter.port) + ",\"device\":" + JsonText(meter.device) +
         ",\"variant\":" + JsonText(std::string(1, meter.variant)) + ",\"crystal\":" + JsonText(meter.crystal) +
         ",\"files\":[" + files_ + "],\"image_sha256\":" + JsonText(meter.imageSha256) +
         ",\"result\":" + (meter.done ? "\"done\"" : "\"failed\"") + ",\"reason\":" + JsonText(meter.reason) +
         "}\n";
}

RecordFile::~RecordFile() {
  if (m_fd >= 0) close(m_fd);
}

bool RecordFile::Open(const std::string& path, std::string& reason) {
  m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (m_fd < 0) reason = std::strerror(errno);
  return m_fd >= 0;
}

bool RecordFile::Append(const std::string& line, std::string& reason) {
  std::lock_guard lock(m_mutex);
  // O_APPEND puts the whole line at the end in one step; a short write would leave half a line,
  // so it is finished before anything else is written.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(m_fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = std::strerror(errno);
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

}  // namespace qr::cli
