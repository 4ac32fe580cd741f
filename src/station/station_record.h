#pragma once
// The station's record: one JSON object per meter and line, appended and handed to the disk as
// soon as the meter is finished, so that a crash or a SIGKILL loses no finished record and leaves
// no line half written. Every line names the station, its operator and the tool, carries its
// number in the file and the SHA-256 of the line before it: a line removed, changed or moved
// breaks the chain, which `qr7430-flash report` checks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qr::station {

// The version of the line's format, written in every line as "format". Lines without it were
// written before the ledger fields existed.
inline constexpr int kRecordFormat = 2;

struct FirmwareFile {
  std::string path;
  std::string sha256;
};

struct MeterRecord {
  std::chrono::system_clock::time_point started, ended;
  std::string port, device;
  char variant = '?';  // 'C' or 'M', as the meter's boot request said
  std::string crystal;
  std::string sections;  // the section letters the meter asked for, in order ("CFBE")
  std::string imageSha256;
  bool done = false;
  std::string reason;  // why it failed; empty when done
  std::string cause;   // the failure's cause id (meter_error, silent_meter, ...); empty when done
};

// Who and what wrote the line, and where it stands in its file.
struct LedgerPlace {
  std::string station, operatorName, tool;
  uint64_t seq = 1;  // the line's number in its file, from 1
  std::string prev;  // SHA-256 of the previous line's bytes without its line feed; empty for the first
};

// {"format":2,"seq":...,"station":...,"operator":...,"tool":...,"started":...,"ended":...,
//  "port":...,"device":...,"variant":...,"crystal":...,"sections":...,"files":[{"path":...,"sha256":...}],
//  "image_sha256":...,"result":"done"|"failed","reason":...,"cause":...,"prev":...}
// and a line feed. Times are UTC, ISO 8601 with milliseconds. Every text is valid UTF-8: a byte
// that is not is written as U+FFFD, and the field then has a twin "<name>_bytes" with the
// original bytes in hex (a file name that is not UTF-8 keeps its "path_bytes").
std::string RecordLine(const MeterRecord& meter, const std::vector<FirmwareFile>& files, const LedgerPlace& place);

// The line that marks a line a crash cut off (`line`, `bytes` long, ended by the station when it
// started again), so that the chain goes on from it:
// {"format":2,"seq":...,"station":...,"operator":...,"tool":...,"noted":...,"cut_line":...,
//  "cut_bytes":...,"prev":...} and a line feed. It records no meter: it has no "result".
std::string CutLine(const LedgerPlace& place, uint64_t line, uint64_t bytes, std::chrono::system_clock::time_point at);

// The SHA-256 that chains a line to the one before it: of its bytes without the line feed.
std::string LineSha256(std::string_view line);

// Whether two paths name one file: the same file when both exist (a link, a hard link, "./"),
// else the same place once links and ".." are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Whether a line is a station's record line: a JSON object with a "result" (every format) or
// with a "format" (the ledger's lines).
bool IsRecordLine(std::string_view line);

// The record file of one station. It is taken for the station's life with an exclusive lock
// (flock), so a second station on the same file is refused; each line is written whole and
// handed to the disk, and the file is checked to be still the one at its path before each.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Who writes the lines; before Open, which may write a line.
  void SetIdentity(std::string station, std::string operatorName, std::string tool);
  // Opens a regular file for appending, creating it (and handing its folder to the disk) when
  // needed, locks it and reads where its chain stands. Refused, without waiting on anything: a
  // FIFO, a device or a folder, a file another station holds, and a file that is not empty and
  // whose first line is no record line (a firmware file named by mistake). A last line a crash
  // cut off is ended and marked by a line of its own (see CutLine); Notice() then says so. False
  // with the reason.
  bool Open(const std::string& path, std::string& reason);
  // What Open found worth telling (a line cut off); empty when nothing.
  const std::string& Notice() const { return m_notice; }
  // Writes the meter's line whole, then hands it to the disk. False with the reason when it could
  // not: the file at the path is no longer the one opened (removed, renamed, replaced), or the
  // write failed, and the file is then cut back to its whole lines. `seq`, when given, gets the
  // line's number.
  bool Append(const MeterRecord& meter, const std::vector<FirmwareFile>& files, std::string& reason,
              uint64_t* seq = nullptr);

 private:
  bool OpenOrCreate(std::string& reason);
  bool Lock(std::string& reason);
  bool ReadChain(std::string& reason);
  bool StillAtPath(std::string& reason) const;
  bool WriteWhole(std::string_view bytes, std::string& reason);

  std::mutex m_mutex;  // the ports' threads append
  std::string m_path;
  int m_fd = -1;
  bool m_created = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  LedgerPlace m_next;  // the next line's place
  std::string m_notice;
};

}  // namespace qr::station
