#pragma once
// The station's record: one JSON object per meter and line, appended and handed to the disk as
// soon as the meter is finished, so that a crash or a SIGKILL loses no finished record and leaves
// no line half written.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qr::cli {

struct FirmwareFile {
  std::string path;
  std::string sha256;
};

struct MeterRecord {
  std::chrono::system_clock::time_point started, ended;
  std::string port, device;
  char variant = '?';  // 'C' or 'M', as the meter's boot request said
  std::string crystal;
  std::string imageSha256;
  bool done = false;
  std::string reason;  // why it failed; empty when done
};

// {"started":...,"ended":...,"port":...,"device":...,"variant":...,"crystal":...,
//  "files":[{"path":...,"sha256":...}],"image_sha256":...,"result":"done"|"failed","reason":...}
// and a line feed. Times are UTC, ISO 8601 with milliseconds.
std::string RecordLine(const MeterRecord& meter, const std::vector<FirmwareFile>& files);

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens for appending, creating it when needed. False with the system's reason.
  bool Open(const std::string& path, std::string& reason);
  // One write of the whole line, then to the disk. False with the reason when it could not.
  bool Append(const std::string& line, std::string& reason);

 private:
  std::mutex m_mutex;  // the ports' threads append
  int m_fd = -1;
};

}  // namespace qr::cli
