#pragma once
// Each meter's result as one structured journal entry, where an administrator looks first (the
// record stays the ledger). Written only when the station's output goes to the journal, as a
// service's does, so that a station started in a terminal keeps its output as it was.

#include <cstdint>
#include <optional>
#include <string>

#include "station/station_record.h"

namespace qr::station {

// The entries' MESSAGE_ID: `journalctl MESSAGE_ID=...` finds every meter's result.
inline constexpr char kMeterMessageId[] = "21ecd3bb51fe4c3cba98828d1bf9fa8a";

// Whether standard output or standard error is the journal's stream: JOURNAL_STREAM names its
// device and inode, which systemd sets for a service whose output goes to the journal.
bool OutputGoesToJournal();

// The sentence a person reads: "Meter on port P (DEVICE) updated in 62.4 s." or "... failed after
// 12.0 s: REASON".
std::string MeterSentence(const MeterRecord& meter);

// One entry: MESSAGE, MESSAGE_ID, PRIORITY (6 done, 3 failed) and the QR7430_ fields. `seq` is the
// meter's line in the record, when one is kept.
void JournalMeter(const MeterRecord& meter, std::optional<uint64_t> seq, const std::string& station,
                  const std::string& operatorName);

}  // namespace qr::station
