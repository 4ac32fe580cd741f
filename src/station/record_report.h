#pragma once
// Reading station records back: each file's chain checked line by line, every record a meter,
// and the views of them (the summary, a CSV row per meter, a self-contained HTML page).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qr::station {

// One record line as read back.
struct ReportedMeter {
  std::string file;
  uint64_t line = 0;
  uint64_t seq = 0;  // 0 in a line written before the ledger fields
  std::string station, operatorName, tool, port, device, variant, crystal, imageSha256;
  std::string started, ended;  // as written (UTC)
  int64_t startedMs = -1, endedMs = -1;  // since the epoch; -1 when the time cannot be read
  std::vector<std::pair<std::string, std::string>> files;  // path and SHA-256
  bool done = false;
  std::string reason, cause;

  double Seconds() const { return startedMs >= 0 && endedMs >= startedMs ? (endedMs - startedMs) / 1000.0 : -1; }
};

// A stretch of lines that break a file's chain, each for the same reason.
struct ChainBreak {
  uint64_t from = 0, to = 0;  // line numbers, from 1
  std::string why;
};

// A file's chain: whole when every line is a record whose seq is its line number and whose prev
// is the SHA-256 of the line before. Every break is named, not only the first: a later change
// would otherwise hide behind an earlier one.
struct ChainCheck {
  std::string file;
  uint64_t lines = 0;
  std::string unreadable;            // why the file could not be read; empty when it was
  std::vector<ChainBreak> breaks;    // in the order of the lines
  std::vector<uint64_t> cuts;        // lines a crash cut off, each marked by the station's next line
  uint64_t repeated = 0;             // meters whose lines were counted already from another file
  std::string repeatedFrom;          // the first such file
  std::string lastSha256;  // of the last line: kept elsewhere, it shows the end was not cut

  bool Intact() const { return unreadable.empty() && breaks.empty(); }
};

struct RecordSet {
  std::vector<ChainCheck> chains;
  std::vector<ReportedMeter> meters;
  std::map<std::string, size_t> counted;  // SHA-256 of each meter's line, to the chain it was read in

  bool AllIntact() const;
};

// A line longer than this is damaged: no station writes one. Reading stops keeping its bytes
// there, so a file of any size is read in bounded memory.
inline constexpr size_t kMostLineBytes = size_t{1} << 20;

// Reads a record file into `set`: its chain and its meters (a line that is no meter's record is
// no meter; a line read already from another file is not counted again).
void ReadRecordFile(const std::string& path, RecordSet& set);
// The same from the file's bytes, for tests and fuzzing.
void ReadRecordText(const std::string& name, std::string_view text, RecordSet& set);

// "2025-12-15T12:00:00.123Z" to milliseconds since the epoch; -1 when it is no such time.
int64_t ParseUtcMs(const std::string& text);

// The summary for a terminal, every name shown as ShowBytes shows it: each chain, then meters done and failed by port, station and image,
// failures by cause, run time median and 95th percentile, meters per hour.
std::string ReportText(const RecordSet& set);
// One row per meter, with a header row (RFC 4180).
std::string ReportCsv(const RecordSet& set);
// One page with everything inline (no network): the chains, a timeline of runs per port coloured
// by result, and the summary's tables.
std::string ReportHtml(const RecordSet& set);
// The characters that turn the text around them or mark a direction (U+202E shows "exe.txt" for
// "txt.exe"), each replaced by its name ("<U+202E>"): what every page shows of a name.
std::string NameBidiControls(const std::string& text);

}  // namespace qr::station
