#include "station/station_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <filesystem>

#include "frontend/json_text.h"
#include "platform/file_io.h"
#include "station/record_json.h"
#include "station/record_report.h"
#include "station/sha256.h"

namespace qr::station {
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
         ",\"crystal\":" + JsonText(meter.crystal) + ",\"sections\":" + JsonText(meter.sections) + ",\"files\":[" + files_ +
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
  const auto resolved = [&](const std::string& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  };
  const std::filesystem::path ca = resolved(a);
  if (error) return false;
  const std::filesystem::path cb = resolved(b);
  return !error && ca == cb;
}

RecordFile::~RecordFile() {
  if (m_fd >= 0) close(m_fd);
}

bool IsRecordLine(std::string_view line) {
  const RecordFields fields = ReadRecordFields(line);
  return fields.object && (fields.hasResult || fields.hasFormat);
}

void RecordFile::SetIdentity(std::string station, std::string operatorName, std::string tool) {
  std::lock_guard lock(m_mutex);
  m_next.station = std::move(station);
  m_next.operatorName = std::move(operatorName);
  m_next.tool = std::move(tool);
}

bool RecordFile::Open(const std::string& path, std::string& reason) {
  m_path = path;
  return OpenOrCreate(reason) && Lock(reason) && ReadChain(reason);
}

bool RecordFile::OpenOrCreate(std::string& reason) {
  // A FIFO without a reader would hold the station in open() or in its first write, past every
  // stop signal; the check before and the non-blocking open close both doors.
  reason = NotARegularFile(m_path);
  if (!reason.empty()) return false;
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; m_fd < 0 && attempt < 2; ++attempt) {
    m_fd = open(m_path.c_str(), kFlags);
    if (m_fd < 0 && errno == ENOENT) {
      m_fd = open(m_path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      m_created = m_fd >= 0;
      if (m_fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile: open that
    }
    break;
  }
  if (m_fd < 0) {
    reason = errno == ENXIO ? "is not a regular file" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
    return false;
  }
  m_device = st.st_dev;
  m_inode = st.st_ino;
  return true;
}

namespace {

// The process that holds a flock on the file, from /proc/locks; 0 when it cannot be told.
long FlockHolder(dev_t device, ino_t inode) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  long holder = 0;
  char kind[16], mode[16], access[16];
  long pid;
  unsigned major_, minor_;
  unsigned long long ino;
  char line[256];
  while (!holder && std::fgets(line, sizeof line, locks))
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major_, &minor_, &ino) == 7 &&
        std::string_view(kind) == "FLOCK" && ino == inode && major_ == major(device) && minor_ == minor(device))
      holder = pid;
  std::fclose(locks);
  return holder;
}

// Hands a new file's entry in its folder to the disk: without it, the file itself may be gone
// after a power cut, whatever was synced into it.
bool SyncFolderOf(const std::string& path, std::string& reason) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || (fsync(fd) != 0 && errno != EINVAL)) {
    reason = std::string("its folder could not be synced: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

bool RecordFile::Lock(std::string& reason) {
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      reason = std::string("cannot be locked: ") + std::strerror(errno);
      return false;
    }
    const long holder = FlockHolder(m_device, m_inode);
    reason = "is in use by another station" + (holder ? " (process " + std::to_string(holder) + ")" : std::string());
    return false;
  }
  return !m_created || SyncFolderOf(m_path, reason);
}

// The next line's number and the hash of the last line; a file that is not empty must start with
// a record line. A last line without its line feed (a crash in the middle of a write, a disk that
// kept half of it) is ended, and a line marking the cut follows it, so that the chain goes on
// from the bytes as they are and `report` knows the damaged line for what it is.
bool RecordFile::ReadChain(std::string& reason) {
  std::string first;       // the first line, up to kMostLineBytes
  uint64_t lines = 0, lastBytes = 0;
  std::optional<Sha256> lastHash;
  std::string lastSha256;
  std::vector<char> chunk(64 * 1024);
  for (off_t offset = 0;;) {
    const ssize_t n = pread(m_fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    offset += n;
    for (std::string_view rest(chunk.data(), static_cast<size_t>(n)); !rest.empty();) {
      const size_t feed = rest.find('\n');
      const std::string_view part = rest.substr(0, feed);
      if (!lastHash) lastHash.emplace(), lastBytes = 0;
      lastHash->Add(part);
      lastBytes += part.size();
      if (lines == 0 && first.size() <= kMostLineBytes) first.append(part.substr(0, kMostLineBytes + 1 - first.size()));
      if (feed == std::string_view::npos) break;
      ++lines;
      lastSha256 = lastHash->HexDigest();
      lastHash.reset();
      rest.remove_prefix(feed + 1);
    }
  }
  const bool cut = lastHash.has_value();
  // The first line may be the one cut off, in a record of one line.
  const bool firstIsCut = lines == 0 && cut && first.rfind("{\"format\":", 0) == 0;
  if ((lines || cut) && !firstIsCut && !IsRecordLine(first)) {
    reason = "is not a station's record (its first line is no record line): name a new file or a record";
    return false;
  }
  m_next.seq = lines + 1;
  m_next.prev = lastSha256;
  if (!cut) return true;
  const std::string cutSha256 = lastHash->HexDigest();
  if (!WriteWhole("\n", reason)) return false;
  m_next.prev = cutSha256;
  ++m_next.seq;
  const std::string mark = CutLine(m_next, lines + 1, lastBytes, std::chrono::system_clock::now());
  if (!WriteWhole(mark, reason)) return false;
  m_notice = "The record file ended in the middle of line " + std::to_string(lines + 1) + " (" +
             std::to_string(lastBytes) + " bytes; a crash while it was written): line " + std::to_string(lines + 2) +
             " marks the cut and the record goes on after it.";
  ++m_next.seq;
  m_next.prev = LineSha256(mark);
  return true;
}

bool RecordFile::StillAtPath(std::string& reason) const {
  struct stat atPath {}, opened {};
  if (fstat(m_fd, &opened) == 0 && opened.st_nlink == 0) {
    reason = "the record file was removed while the station ran";
    return false;
  }
  if (stat(m_path.c_str(), &atPath) != 0) {
    reason = "the record file was removed or renamed while the station ran (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  if (atPath.st_dev != m_device || atPath.st_ino != m_inode) {
    reason = "the record file was replaced while the station ran: its path names another file";
    return false;
  }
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

bool RecordFile::Append(const MeterRecord& meter, const std::vector<FirmwareFile>& files, std::string& reason,
                        uint64_t* seq) {
  std::lock_guard lock(m_mutex);
  // A line written to a file no longer at the path would be lost with it.
  if (!StillAtPath(reason)) return false;
  const std::string line = RecordLine(meter, files, m_next);
  if (!WriteWhole(line, reason)) return false;
  if (seq) *seq = m_next.seq;
  ++m_next.seq;
  m_next.prev = LineSha256(line);
  return true;
}

}  // namespace qr::station
