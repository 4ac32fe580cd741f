// A station record file of any bytes, as `qr7430-flash report` reads it: the chain check, the
// summary, the CSV and the page never fail, and no byte of the file becomes markup of the page.

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "station/record_report.h"

namespace qr::fuzz {

int FuzzStationRecord(const uint8_t* data, size_t size) {
  // Read in place: every line goes through the JSON reader there, so the input is not read again
  // as one document (under AddressSanitizer each byte a harness allocates is a fresh page).
  station::RecordSet set;
  station::ReadRecordText("record.jsonl", std::string_view(reinterpret_cast<const char*>(data), size), set);
  if (set.chains.size() != 1) std::abort();
  station::ReportText(set);
  station::ReportCsv(set);
  const std::string page = station::ReportHtml(set);
  if (page.find("<script") != std::string::npos || page.find("<img") != std::string::npos) std::abort();
  return 0;
}

}  // namespace qr::fuzz
