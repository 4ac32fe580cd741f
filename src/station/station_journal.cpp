#include "station/station_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Journal entries from our own code, not the call site of sd_journal_send, which says nothing
// to an administrator.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace qr::station {
namespace {

double Seconds(const MeterRecord& meter) { return std::chrono::duration<double>(meter.ended - meter.started).count(); }

}  // namespace

bool OutputGoesToJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode) return true;
  }
  return false;
}

std::string MeterSentence(const MeterRecord& meter) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", Seconds(meter));
  const std::string where = "Meter on port " + meter.port + " (" + meter.device + ")";
  if (meter.done) return where + " updated in " + seconds + ".";
  return where + " failed after " + seconds + ": " + meter.reason;
}

void JournalMeter(const MeterRecord& meter, std::optional<uint64_t> seq, const std::string& station,
                  const std::string& operatorName) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", Seconds(meter));
  const std::string seqText = seq ? std::to_string(*seq) : std::string();
  sd_journal_send("MESSAGE=%s", MeterSentence(meter).c_str(), "MESSAGE_ID=%s", kMeterMessageId, "PRIORITY=%d",
                  meter.done ? 6 : 3, "QR7430_PORT=%s", meter.port.c_str(), "QR7430_DEVICE=%s", meter.device.c_str(),
                  "QR7430_RESULT=%s", meter.done ? "done" : "failed", "QR7430_CAUSE=%s", meter.cause.c_str(),
                  "QR7430_SECONDS=%s", seconds, "QR7430_SEQ=%s", seqText.c_str(), "QR7430_IMAGE_SHA256=%s",
                  meter.imageSha256.c_str(), "QR7430_STATION=%s", station.c_str(), "QR7430_OPERATOR=%s",
                  operatorName.c_str(), nullptr);
}

}  // namespace qr::station
