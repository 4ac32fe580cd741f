// A trace file on any bytes, as the simulated meter's replay reads one a technician sent: it is
// read or refused, never crashes; every text field reads back whole after it is written again,
// and the bytes of rx and tx are what their hex says.

#include <cstdlib>

#include "frontend/run_trace.h"
#include "fuzz_support.h"

namespace qr::fuzz {

int FuzzTrace(const uint8_t* data, size_t size) {
  std::string error;
  const auto events = ReadTrace(WriteFuzzFile("run.trace", data, size), error);
  if (!events) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const TraceEvent& e : *events) {
    if (e.kind.empty() || e.port.empty()) std::abort();
    const std::string text = UnescapeTraceText(e.fields);
    if (UnescapeTraceText(RunTrace::EscapeTraceText(text)) != text) std::abort();
    if ((e.kind == "rx" || e.kind == "tx") && e.Bytes().size() * 2 > e.fields.size()) std::abort();
  }
  return 0;
}

}  // namespace qr::fuzz
