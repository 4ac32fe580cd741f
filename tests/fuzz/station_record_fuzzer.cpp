// A station record file of any bytes, as `qr7430-flash report` reads it: the chain check, the
// summary, the CSV and the page never fail, and no byte of the file becomes markup of the page.

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "station/record_json.h"
#include "station/record_report.h"

namespace qr::fuzz {

int FuzzStationRecord(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cli::RecordSet set;
  cli::ReadRecordText("record.jsonl", text, set);
  if (set.chains.size() != 1) std::abort();
  cli::ReportText(set);
  cli::ReportCsv(set);
  const std::string page = cli::ReportHtml(set);
  if (page.find("<script") != std::string::npos || page.find("<img") != std::string::npos) std::abort();
  cli::ParseJson(text);
  return 0;
}

}  // namespace qr::fuzz
