/*
 * Turns record files into a RecordSet and renders that set as terminal text, CSV or an HTML page.
 * ReadRecordFile feeds chunks to a ChainReader, which cuts them into lines, hashes each, checks it
 * against the line before, and at Finish appends one ChainCheck to the set; lines with a result
 * become meters. Summarise derives the figures that the text and the page share, while the CSV
 * comes straight from the meters. Files to be reported together must all be read into one set
 * before a view is made, since finding repeats and prefixing ports with stations depend on the
 * whole set.
 */
#include "station/record_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "session/received_text.h"
#include "platform/file_io.h"
#include "platform/number_text.h"
#include "station/record_json.h"
#include "station/sha256.h"
#include "station/station_record.h"

namespace qr::station {

using namespace qr::session;
namespace {

// The refusal in ReadRecordFile spells this limit out as "1 GiB", so the two change together.
constexpr size_t kMostRecordBytes = size_t{1} << 30;  // a year of a busy line is far less

// Names with numbers in them in the order a person counts: "port 2" before "port 10".
struct NaturalLess {
  // Walks both names at once, comparing a pair of digit runs as numbers and anything else
  // character by character. The maps keyed with it take their row order from here, so it has to
  // stay a strict ordering: equal names must give false both ways.
  bool operator()(const std::string& a, const std::string& b) const {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      if (IsDigit(a[i]) && IsDigit(b[j])) {
        const size_t iEnd = a.find_first_not_of("0123456789", i), jEnd = b.find_first_not_of("0123456789", j);
        std::string_view x = Digits(a, i, iEnd), y = Digits(b, j, jEnd);
        // With leading zeros gone, the longer run is the larger number: "2" has one digit and "10"
        // has two, so 2 comes first. Nothing is converted to an integer, so a run of any length
        // cannot overflow.
        if (x.size() != y.size()) return x.size() < y.size();
        // Runs of equal length sort as text just as they do as numbers.
        if (x != y) return x < y;
        i = iEnd == std::string::npos ? a.size() : iEnd;
        j = jEnd == std::string::npos ? b.size() : jEnd;
        continue;
      }
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
    // One name ran out with no difference found, so the one with less left comes first: "port"
    // before "port 1".
    return a.size() - i < b.size() - j;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // The digits without their leading zeros.
  static std::string_view Digits(const std::string& s, size_t from, size_t end) {
    // An end of npos means the run reaches the end of the string, and substr takes npos as "all
    // the rest". The loop below keeps one digit, so "000" becomes "0" and not an empty view.
    std::string_view digits = std::string_view(s).substr(from, end == std::string::npos ? end : end - from);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
  }
};

struct Tally {
  unsigned done = 0, failed = 0;
};
using TallyTable = std::map<std::string, Tally, NaturalLess>;

// The figures behind the text and the page. A -1 means there was nothing to work it out from, and
// the views print it as "-".
struct Summary {
  unsigned done = 0, failed = 0;
  TallyTable byPort, byStation, byOperator, byImage;
  std::map<std::string, unsigned> byCause;
  double medianSeconds = -1, p95Seconds = -1;
  double metersPerHour = -1;
  int64_t firstMs = -1, lastMs = -1;
};

// With a decimal point whatever the locale: the CSV and the page are read by other programs.
std::string Number(double value, int decimals = 1) { return FixedDecimal(value, decimals); }

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  // The values must be sorted in ascending order. With 10 values, p = 95 gives ceil(9.5) = 10, the
  // last one, and p = 50 gives rank 5, index 4. The result is thus a time that was really
  // measured, not an average of two; the clamp keeps the rank inside the vector at either end.
  if (sorted.empty()) return -1;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// A port is named with its station when the records come from more than one.
std::string PortKey(const ReportedMeter& m, bool severalStations) {
  // Summarise and Timeline both build their keys here, so a lane in the timeline carries the same
  // name as its row in the port table.
  return severalStations ? m.station + " " + m.port : m.port;
}

bool SeveralStations(const RecordSet& set) {
  std::set<std::string> stations;
  for (const ReportedMeter& m : set.meters) stations.insert(m.station);
  return stations.size() > 1;
}

// One pass over the meters fills every table, then the sorted times give the percentiles.
Summary Summarise(const RecordSet& set) {
  Summary s;
  const bool several = SeveralStations(set);
  std::vector<double> seconds;
  for (const ReportedMeter& m : set.meters) {
    ++(m.done ? s.done : s.failed);
    // Each pair holds a pointer to its table, so the increment below reaches the table in `s` and
    // not a copy. A name seen for the first time gets a zeroed Tally from operator[].
    for (auto [table, key] : {std::pair{&s.byPort, PortKey(m, several)}, std::pair{&s.byStation, m.station},
                              std::pair{&s.byOperator, m.operatorName}, std::pair{&s.byImage, m.imageSha256}})
      ++(m.done ? (*table)[key].done : (*table)[key].failed);
    if (!m.done) ++s.byCause[m.cause.empty() ? "(none)" : m.cause];
    // Seconds() is -1 when a time is unreadable or the end lies before the start. Such a meter
    // still counts as done or failed but stays out of the percentiles.
    if (m.Seconds() >= 0) seconds.push_back(m.Seconds());
    // A start of -1 would win every "earlier than" test, so both sides are tested for it. The end
    // below needs no such test, as -1 cannot exceed a lastMs that begins at -1.
    if (m.startedMs >= 0 && (s.firstMs < 0 || m.startedMs < s.firstMs)) s.firstMs = m.startedMs;
    if (m.endedMs > s.lastMs) s.lastMs = m.endedMs;
  }
  std::sort(seconds.begin(), seconds.end());
  s.medianSeconds = Percentile(seconds, 50);
  s.p95Seconds = Percentile(seconds, 95);
  // Counts failed meters too, and idle time between runs is part of the span. 30 meters over
  // 5,400,000 ms are 30 / 1.5 h = 20 per hour. A span of zero is left out, as it would divide by
  // zero.
  if (s.firstMs >= 0 && s.lastMs > s.firstMs)
    s.metersPerHour = static_cast<double>(set.meters.size()) / ((s.lastMs - s.firstMs) / 3600000.0);
  return s;
}

std::string SecondsText(double seconds) { return seconds < 0 ? "-" : Number(seconds) + " s"; }

std::string UtcText(int64_t ms) {
  if (ms < 0) return "-";
  // Whole seconds only: the division drops the milliseconds.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string LinesText(uint64_t from, uint64_t to) {
  return from == to ? "line " + std::to_string(from) : "lines " + std::to_string(from) + " to " + std::to_string(to);
}

// The chain's state in words: one line, then a line for each further break, cut and repeat.
std::vector<std::string> ChainLines(const ChainCheck& c) {
  std::string head = c.file + ": " + std::to_string(c.lines) + " line" + (c.lines == 1 ? "" : "s") + ", ";
  std::vector<std::string> lines;
  // After a read error only part of the chain was seen, so neither "intact" nor a last hash is
  // given, just the number of lines reached and the reason.
  if (!c.unreadable.empty()) return {head + "not read: " + c.unreadable};
  if (c.breaks.empty()) {
    // An empty file gets here too, with 0 lines, no breaks and "-" for the hash.
    lines.push_back(head + "chain intact; last line's SHA-256 " + (c.lastSha256.empty() ? "-" : c.lastSha256));
  } else {
    const ChainBreak& first = c.breaks.front();
    lines.push_back(head + "CHAIN BROKEN at " + LinesText(first.from, first.to) + ": " + first.why);
    for (size_t i = 1; i < c.breaks.size(); ++i)
      lines.push_back("  and at " + LinesText(c.breaks[i].from, c.breaks[i].to) + ": " + c.breaks[i].why);
  }
  for (uint64_t cut : c.cuts)
    lines.push_back("  line " + std::to_string(cut) + " was cut off by a crash; line " + std::to_string(cut + 1) +
                    " marks it and the chain goes on");
  if (c.repeated)
    lines.push_back("  " + std::to_string(c.repeated) + " meter" + (c.repeated == 1 ? " was" : "s were") +
                    " read already from " + c.repeatedFrom + ": counted once");
  return lines;
}

// Reads one file's lines as they come, in bounded memory: a line's bytes are kept up to
// kMostLineBytes and hashed as they arrive, so the chain is checked past a damaged line too.
class ChainReader {
 public:
  // One reader serves one file. It holds the set by reference, so the set must outlive it, and
  // Finish must be called once at the end or the file's ChainCheck never reaches the set.
  ChainReader(std::string name, RecordSet& set) : m_set(set) { m_chain.file = std::move(name); }

  // Chunks may end anywhere, even inside a line: what is left over stays in m_line and m_hash
  // until a later call brings the line feed.
  void Add(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t feed = bytes.find('\n');
      const std::string_view part = bytes.substr(0, feed);
      // Set even for an empty line, which has only its feed. When a chunk ends right after a feed
      // the flag stays false, so Finish adds no extra line.
      m_lineOpen = true;
      // The hash covers the line without its feed and takes in the bytes that m_line drops below,
      // so the next line's prev can be checked even after an overlong line.
      m_hash.Add(part);
      // Keeps up to one byte more than the limit. That extra byte is how EndLine tells a line of
      // exactly kMostLineBytes, which is allowed, from a longer one.
      if (m_line.size() <= kMostLineBytes) m_line.append(part.substr(0, kMostLineBytes + 1 - m_line.size()));
      if (feed == std::string_view::npos) return;
      EndLine(true);
      bytes.remove_prefix(feed + 1);
    }
  }

  // Closes a last line that had no feed, then settles a line still held back: no next line can
  // mark it as cut, so it becomes a break. The chain is moved into the set, which leaves the
  // reader spent.
  void Finish() {
    if (m_lineOpen) EndLine(false);
    ResolvePending(RecordFields{});
    if (m_chain.lines) m_chain.lastSha256 = m_previousSha256;
    m_set.chains.push_back(std::move(m_chain));
  }

 private:
  // Judges one finished line and moves the state on to the next. Check and Count need the hash and
  // seq of the line before, so these are replaced only at the end.
  void EndLine(bool whole) {
    const uint64_t number = ++m_chain.lines;
    const std::string sha256 = m_hash.HexDigest();
    m_hash.Restart();
    m_lineOpen = false;
    std::string why;
    RecordFields record;
    // Only the first part of such a line was kept, so it is not parsed at all.
    if (m_line.size() > kMostLineBytes)
      why = "it is longer than " + std::to_string(kMostLineBytes >> 20) + " MiB: a damaged line";
    else if (record = ReadRecordFields(m_line); !record.object)
      why = "it is no JSON record (" + (record.why.empty() ? "no object" : std::move(record.why)) + ")";
    else
      why = Check(record, number);
    // Settled before this line's own break is recorded, which keeps the breaks in line order and
    // lets Break join neighbours.
    ResolvePending(record);
    // Said only when nothing else is wrong, so a more telling reason is kept.
    if (why.empty() && !whole) why = "it is not whole (no line feed at its end)";
    // A line that is no record may be one a crash cut off: the line after it says so.
    if (!why.empty() && !record.object && whole) m_pending = {number, number, std::move(why)};
    else if (!why.empty()) Break(number, std::move(why));
    // Counting does not depend on the chain: a record that breaks it is still a meter that was
    // run.
    if (record.object && record.hasResult) Count(std::move(record), number, sha256);
    m_previousSha256 = sha256;
    // A line that gave no seq leaves 0 here, and the next line is then measured against its own
    // line number.
    m_seqBefore = m_seqAfter;
    m_seqAfter = 0;
    m_line.clear();
  }

  // Why the line breaks the chain so far; empty when it does not.
  std::string Check(const RecordFields& record, uint64_t number) {
    if (!record.hasFormat) {
      if (m_chainBegun) return "it has no ledger fields (format, seq, prev), as every line after the first with them must";
      if (record.hasSeq || record.hasPrev) return "it has ledger fields (seq, prev) but no format: its format was removed";
      return {};  // written before the ledger fields existed
    }
    // Set before the checks below, so a broken first ledger line still obliges the later ones to
    // have the fields.
    m_chainBegun = true;
    if (!record.format || *record.format < kRecordFormat)
      return "its format " + record.formatWritten + " is not one this program reads";
    // Counted on from the line before, so that one line removed is one break, not one for
    // every line after it.
    const uint64_t expectedSeq = m_seqBefore ? m_seqBefore + 1 : number;
    // Stored before the comparison, since the next line counts on from what this one says, right
    // or wrong.
    if (record.seq) m_seqAfter = *record.seq;
    // A missing seq is an empty optional, which equals no number, so it fails here as well.
    if (record.seq != expectedSeq)
      return "its seq is " + (record.hasSeq ? record.seqWritten : std::string("missing")) + ", not " +
             std::to_string(expectedSeq) + ": a line before it was removed or added, or lines were moved";
    const std::string expected = number == 1 ? std::string() : m_previousSha256;
    if (!record.prevIsText || record.prev != expected)
      return number == 1 ? "it is the first line but names a line before it"
                         : "its prev is not the SHA-256 of line " + std::to_string(number - 1) +
                               ": that line was changed, or lines were moved";
    return {};
  }

  // The break held back for the line before `record`: a cut when `record` is the station's mark
  // of it, else a break after all.
  void ResolvePending(const RecordFields& record) {
    // Lines count from 1, so a `from` of 0 means nothing is held back.
    if (!m_pending.from) return;
    // The mark has to be in the very next line and name this line's number. Either way the slot is
    // cleared, so a later mark cannot excuse the line.
    if (record.object && record.cutLine == m_pending.from) m_chain.cuts.push_back(m_pending.from);
    else Break(m_pending.from, std::move(m_pending.why));
    m_pending = {};
  }

  void Break(uint64_t number, std::string why) {
    if (!m_chain.breaks.empty() && m_chain.breaks.back().to + 1 == number && m_chain.breaks.back().why == why)
      m_chain.breaks.back().to = number;
    else
      m_chain.breaks.push_back({number, number, std::move(why)});
  }

  // Adds the line as a meter unless a line with the same hash was counted before. A file given
  // twice is still checked in full, but its second reading adds only to `repeated`.
  void Count(RecordFields&& record, uint64_t number, const std::string& sha256) {
    // The place this chain will take when Finish appends it. Nothing is there yet, so a repeat
    // within the same file takes its name from m_chain and not from the set.
    const size_t chainIndex = m_set.chains.size();
    // emplace leaves an existing entry alone, so the hash keeps pointing to the chain that was
    // counted first.
    const auto [it, first] = m_set.counted.emplace(sha256, chainIndex);
    if (!first) {
      if (!m_chain.repeated++)
        m_chain.repeatedFrom = it->second == chainIndex ? m_chain.file : m_set.chains[it->second].file;
      return;
    }
    ReportedMeter& m = m_set.meters.emplace_back();
    m.file = m_chain.file;
    m.line = number;
    m.seq = record.seq.value_or(0);
    m.station = std::move(record.station);
    m.operatorName = std::move(record.operatorName);
    m.tool = std::move(record.tool);
    m.port = std::move(record.port);
    m.device = std::move(record.device);
    m.variant = std::move(record.variant);
    m.crystal = std::move(record.crystal);
    m.imageSha256 = std::move(record.imageSha256);
    m.started = std::move(record.started);
    m.ended = std::move(record.ended);
    // Parsed from `m`, because the record's own strings have been moved away by now.
    m.startedMs = ParseUtcMs(m.started);
    m.endedMs = ParseUtcMs(m.ended);
    m.files = std::move(record.files);
    // Any result other than "done" counts as failed.
    m.done = record.result == "done";
    m.reason = std::move(record.reason);
    m.cause = std::move(record.cause);
  }

  RecordSet& m_set;
  ChainCheck m_chain;
  std::string m_line;
  Sha256 m_hash;  // of the line being read
  bool m_lineOpen = false;  // a byte of a line (or its line feed) is still to come
  // Hex SHA-256 of the line before, which the current line's prev must match.
  std::string m_previousSha256;
  // Turns true at the first line with a format and stays so for the rest of the file.
  bool m_chainBegun = false;
  uint64_t m_seqBefore = 0, m_seqAfter = 0;  // the seq of the line before and of this one; 0: none
  // At most one line waits here, as each new line settles it first.
  ChainBreak m_pending;
};

// A CSV field; one that a spreadsheet would run as a formula gets a leading apostrophe.
std::string CsvField(const std::string& text) {
  // The apostrophe goes in before the quoting, so it ends up inside the quotes: =SUM(A1,B1)
  // becomes "'=SUM(A1,B1)".
  std::string field = text;
  // A spreadsheet drops control characters and spaces before a formula ("\0=..." runs): what
  // counts is the first character after them.
  const auto first = std::find_if(field.begin(), field.end(),
                                  [](unsigned char c) { return c > ' ' && c != 0x7F; });
  // A control character in front is enough by itself, whatever follows it. A leading space is not:
  // " x" stays as it is, while " =x" gets the apostrophe.
  const bool leadingControl = !field.empty() && (static_cast<unsigned char>(field[0]) < ' ' || field[0] == 0x7F);
  if (leadingControl || (first != field.end() && std::string("=+-@").find(*first) != std::string::npos))
    field.insert(0, "'");
  // Quotes are added only when the text has a comma, quote or line end. Inner quotes are doubled:
  // say "hi" becomes "say ""hi""".
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The characters that turn the text around them (U+202E shows "exe.txt" for "txt.exe") or mark
// a direction, as UTF-8 and by name: a name is shown as its bytes go, with these named.
constexpr std::pair<std::string_view, std::string_view> kBidiControls[] = {
    {"\u061C", "U+061C"}, {"\u200E", "U+200E"}, {"\u200F", "U+200F"}, {"\u202A", "U+202A"},
    {"\u202B", "U+202B"}, {"\u202C", "U+202C"}, {"\u202D", "U+202D"}, {"\u202E", "U+202E"},
    {"\u2066", "U+2066"}, {"\u2067", "U+2067"}, {"\u2068", "U+2068"}, {"\u2069", "U+2069"}};

}  // namespace

// Works on bytes and copies whatever is not in the table unchanged, including bytes that are not
// valid UTF-8.
std::string NameBidiControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    // The listed characters begin with the byte 0xD8 or 0xE2 in UTF-8, so ASCII and continuation
    // bytes skip the table search. A new entry with a lower first byte would need this bound
    // lowered.
    if (static_cast<unsigned char>(text[at]) >= 0xD8) {
      const auto bidi = std::find_if(std::begin(kBidiControls), std::end(kBidiControls),
                                     [&](const auto& b) { return text.compare(at, b.first.size(), b.first) == 0; });
      if (bidi != std::end(kBidiControls)) {
        out += "<" + std::string(bidi->second) + ">";
        // Skips the rest of the character; the loop adds the last step. For the three bytes of
        // U+202E that is 2 here and 1 there.
        at += bidi->first.size() - 1;
        continue;
      }
    }
    out += text[at];
  }
  return out;
}

namespace {

// Escapes text for use between tags and inside quoted attributes. The direction characters are
// named first, so that the angle brackets of "<U+202E>" are escaped with the rest; the other way
// round the browser would take them for a tag.
std::string Html(const std::string& text) {
  const std::string named = NameBidiControls(text);
  std::string out;
  out.reserve(named.size() + 16);
  for (char c : named) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TallyRows(const TallyTable& table) {
  std::string rows;
  for (const auto& [name, t] : table)
    rows += "<tr><td>" + Html(name.empty() ? "(none)" : name) + "</td><td class=n>" + std::to_string(t.done) +
            "</td><td class=n>" + std::to_string(t.failed) + "</td></tr>\n";
  return rows;
}

// The title and heading go in unescaped, as callers pass literals; the names from the records go
// through Html in TallyRows.
std::string TallyTableHtml(const char* title, const char* first, const TallyTable& table) {
  return std::string("<h2>") + title + "</h2>\n<table><tr><th>" + first +
         "</th><th>done</th><th>failed</th></tr>\n" + TallyRows(table) + "</table>\n";
}

std::string TallyTableText(const char* title, const TallyTable& table) {
  std::string text = std::string(title) + ":\n";
  for (const auto& [name, t] : table) {
    // Holds only the two counts, at most 38 characters even with ten digits each. The name can be
    // of any length and is appended outside it.
    char line[64];
    std::snprintf(line, sizeof line, "  done %5u  failed %5u  ", t.done, t.failed);
    text += line + (name.empty() ? std::string("(none)") : ShowBytes(name)) + "\n";
  }
  return text;
}

// The class names are those that Timeline and ReportHtml write. The min-width keeps a very short
// run visible, the rtl direction puts a long name's ellipsis at its start, and the 260px of the
// lane name and of the axis margin belong together.
constexpr char kPageStyle[] = R"(
body { font: 14px/1.4 sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 12px; } h2 { font-size: 16px; margin: 24px 0 8px; }
table { border-collapse: collapse; margin-bottom: 8px; max-width: 100%; }
th, td { border: 1px solid #ccc; padding: 3px 10px; text-align: left; vertical-align: top;
  overflow-wrap: anywhere; } td.n { text-align: right; white-space: nowrap; }
li { overflow-wrap: anywhere; }
.broken { color: #b71c1c; font-weight: bold; } .intact { color: #1b5e20; }
.lane { display: flex; align-items: center; margin: 4px 0; }
.lane .name { width: 260px; flex: none; overflow: hidden; text-overflow: ellipsis; white-space: nowrap;
  font-family: monospace; direction: rtl; text-align: left; padding-right: 8px; }
.track { position: relative; flex: 1; height: 22px; background: #f1f1f1; border: 1px solid #ddd; }
.run { position: absolute; top: 2px; bottom: 2px; min-width: 3px; border-radius: 2px; }
.done { background: #2e7d32; } .failed { background: #c62828; }
.axis { display: flex; justify-content: space-between; margin-left: 260px; color: #666; font-size: 12px; }
.key span { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 12px; vertical-align: middle; }
)";

// Draws one lane per port, each run placed by percentages of the whole span. The check below also
// keeps that span from being zero, as it is divided by.
std::string Timeline(const RecordSet& set, const Summary& s) {
  if (s.firstMs < 0 || s.lastMs <= s.firstMs) return "<p>No run with readable times.</p>\n";
  const bool several = SeveralStations(set);
  // Pointers into set.meters, good while the set is unchanged. A run needs two readable times in
  // order to be drawn.
  std::map<std::string, std::vector<const ReportedMeter*>, NaturalLess> lanes;
  for (const ReportedMeter& m : set.meters)
    if (m.startedMs >= 0 && m.endedMs >= m.startedMs) lanes[PortKey(m, several)].push_back(&m);
  const double span = static_cast<double>(s.lastMs - s.firstMs);
  std::string html = "<div class=key>result:<span class=done></span>done<span class=failed></span>failed</div>\n";
  for (const auto& [port, runs] : lanes) {
    // The end of a long name tells ports apart (".../usb-0:7:1.0-port0"): it is the part kept.
    html += "<div class=lane><div class=name title=\"" + Html(port) + "\"><bdi>" + Html(port) +
            "</bdi></div><div class=track>";
    for (const ReportedMeter* m : runs) {
      // In a span of one hour, a run that starts after 15 minutes and lasts 6 gets left 25 and
      // width 10. Since firstMs and lastMs are taken over all the meters, no run falls outside 0
      // to 100.
      const double left = 100.0 * (m->startedMs - s.firstMs) / span;
      const double width = 100.0 * (m->endedMs - m->startedMs) / span;
      const std::string title = m->started + " to " + m->ended + " (" + SecondsText(m->Seconds()) + "): " +
                                (m->done ? "done" : "failed: " + m->cause + " - " + m->reason);
      html += "<div class=\"run " + std::string(m->done ? "done" : "failed") + "\" style=\"left:" +
              Number(left, 3) + "%;width:" + Number(width, 3) + "%\" title=\"" + Html(title) + "\"></div>";
    }
    html += "</div></div>\n";
  }
  html += "<div class=axis>";
  // Five labels, at 0, 25, 50, 75 and 100 percent of the span, which the axis style spreads
  // evenly.
  for (int i = 0; i <= 4; ++i) html += "<span>" + UtcText(s.firstMs + static_cast<int64_t>(span * i / 4)) + "</span>";
  return html + "</div>\n";
}

// Every failed meter with its reason in the page itself, not only in a timeline's hover.
std::string FailedMetersHtml(const RecordSet& set) {
  std::string rows;
  for (const ReportedMeter& m : set.meters) {
    if (m.done) continue;
    rows += "<tr><td>" + Html(m.started) + "</td><td>" + Html(m.station) + "</td><td>" + Html(m.operatorName) +
            "</td><td>" + Html(m.port) + "</td><td>" + Html(m.cause) + "</td><td>" + Html(m.reason) + "</td><td>" +
            Html(m.file) + ":" + std::to_string(m.line) + "</td></tr>\n";
  }
  if (rows.empty()) return "<h2>Failed meters</h2>\n<p>None.</p>\n";
  return "<h2>Failed meters</h2>\n<table><tr><th>started (UTC)</th><th>station</th><th>operator</th><th>port</th>"
         "<th>cause</th><th>reason</th><th>line</th></tr>\n" + rows + "</table>\n";
}

}  // namespace

// Cuts and repeats do not count against a chain. A set with no chains gives true.
bool RecordSet::AllIntact() const {
  return std::all_of(chains.begin(), chains.end(), [](const ChainCheck& c) { return c.Intact(); });
}

// Accepts the one fixed form only: the length and the %n count together ensure that all 24
// characters were matched, with nothing left over. Second 60 is let through for leap seconds.
int64_t ParseUtcMs(const std::string& text) {
  int year, month, day, hour, minute, second, ms;
  char z = 0;
  int consumed = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &year, &month, &day, &hour, &minute, &second, &ms,
                  &z, &consumed) != 8 ||
      consumed != 24 || z != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || ms < 0)
    return -1;
  std::tm utc{};
  // tm counts years from 1900 and months from 0, so December 2025 is 125 and 11.
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone. A time
  // before 1970 comes out negative and is given as -1, like an unreadable one.
  const std::time_t seconds = timegm(&utc);
  return seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000 + ms;
}

void ReadRecordText(const std::string& name, std::string_view text, RecordSet& set) {
  ChainReader reader(name, set);
  reader.Add(text);
  reader.Finish();
}

// Reports failure through the set and not to the caller: each path adds one ChainCheck, so a file
// that cannot be opened is still named in the report and makes AllIntact false.
void ReadRecordFile(const std::string& path, RecordSet& set) {
  InputFile file;
  if (!file.Open(path) || file.Size() > kMostRecordBytes) {
    ChainCheck failed;
    failed.file = path;
    // No reason from the file means that it opened and the size was what ruled it out.
    failed.unreadable = file.Reason().empty() ? "larger than 1 GiB" : file.Reason();
    set.chains.push_back(failed);
    return;
  }
  ChainReader reader(path, set);
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    const long n = file.Read(chunk.data(), chunk.size());
    if (n < 0) {
      // Finish has to come first, as it appends the chain that back() then refers to. Meters read
      // before the error stay in the set.
      reader.Finish();
      set.chains.back().unreadable = file.Reason();
      return;
    }
    if (n == 0) break;
    reader.Add(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  reader.Finish();
}

std::string ReportText(const RecordSet& set) {
  const Summary s = Summarise(set);
  std::string text;
  text.reserve(4096 + 256 * set.meters.size());
  // Names come from the file: shown so that no byte of them acts on a terminal or starts a line.
  for (const ChainCheck& c : set.chains)
    for (const std::string& line : ChainLines(c)) text += ShowBytes(line) + "\n";
  text += "\nMeters: " + std::to_string(s.done) + " done, " + std::to_string(s.failed) + " failed.\n";
  text += "Run time: median " + SecondsText(s.medianSeconds) + ", 95th percentile " + SecondsText(s.p95Seconds) + ".\n";
  // The rate is over all meters, and the times beside it are the span it was worked out from.
  text += "Meters per hour: " + (s.metersPerHour < 0 ? std::string("-") : Number(s.metersPerHour)) + " (" +
          UtcText(s.firstMs) + " to " + UtcText(s.lastMs) + ").\n\n";
  text += TallyTableText("By port", s.byPort) + TallyTableText("By station", s.byStation) +
          TallyTableText("By operator", s.byOperator) + TallyTableText("By image SHA-256", s.byImage);
  text += "Failures by cause:\n";
  for (const auto& [cause, n] : s.byCause) text += "  " + std::to_string(n) + "  " + ShowBytes(cause) + "\n";
  if (s.byCause.empty()) text += "  none\n";
  return text;
}

// The header and the field list below must keep the same 19 columns in the same order.
std::string ReportCsv(const RecordSet& set) {
  std::string csv =
      "file,line,seq,station,operator,tool,port,device,variant,crystal,started,ended,seconds,result,cause,reason,"
      "image_sha256,files,files_sha256\r\n";
  csv.reserve(csv.size() + 1024 * set.meters.size());
  for (const ReportedMeter& m : set.meters) {
    std::string paths, hashes;
    for (const auto& [path, sha] : m.files) {
      paths += (paths.empty() ? "" : ";") + path;
      hashes += (hashes.empty() ? "" : ";") + sha;
    }
    // An unknown seq or duration becomes an empty cell, not 0 or -1, so that a sum or average over
    // the column is not thrown off.
    const std::vector<std::string> fields = {
        m.file, std::to_string(m.line), m.seq ? std::to_string(m.seq) : "", m.station, m.operatorName, m.tool,
        m.port, m.device, m.variant, m.crystal, m.started, m.ended,
        m.Seconds() < 0 ? "" : Number(m.Seconds(), 3), m.done ? "done" : "failed", m.cause, m.reason,
        m.imageSha256, paths, hashes};
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) csv += ',';
      csv += CsvField(fields[i]);
    }
    csv += "\r\n";
  }
  return csv;
}

std::string ReportHtml(const RecordSet& set) {
  const Summary s = Summarise(set);
  // Room for the whole page at once: built by growing, it would be copied at every doubling.
  std::string html;
  html.reserve(8192 + 1024 * set.meters.size());
  // The policy forbids the page to load or run anything. Inline styles are the one exception,
  // needed by the style block and by the position set on each run.
  html += "<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8>\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
          "<title>Station record</title>\n<style>";
  html += kPageStyle;
  html += "</style></head>\n<body>\n<h1>Station record</h1>\n<h2>Chains</h2>\n<ul>\n";
  for (const ChainCheck& c : set.chains) {
    html += std::string("<li class=") + (c.Intact() ? "intact" : "broken") + ">";
    for (const std::string& line : ChainLines(c)) html += Html(line) + "<br>";
    html += "</li>\n";
  }
  html += "</ul>\n<table>\n<tr><th>meters done</th><td class=n>" + std::to_string(s.done) +
          "</td></tr>\n<tr><th>meters failed</th><td class=n>" + std::to_string(s.failed) +
          "</td></tr>\n<tr><th>run time, median</th><td class=n>" + SecondsText(s.medianSeconds) +
          "</td></tr>\n<tr><th>run time, 95th percentile</th><td class=n>" + SecondsText(s.p95Seconds) +
          "</td></tr>\n<tr><th>meters per hour</th><td class=n>" +
          (s.metersPerHour < 0 ? std::string("-") : Number(s.metersPerHour)) + "</td></tr>\n<tr><th>from</th><td>" +
          UtcText(s.firstMs) + "</td></tr>\n<tr><th>to</th><td>" + UtcText(s.lastMs) + "</td></tr>\n</table>\n";
  // Gets the same summary as the tables, so the axis ends match the "from" and "to" above.
  html += "<h2>Runs by port</h2>\n" + Timeline(set, s);
  html += FailedMetersHtml(set);
  html += TallyTableHtml("By port", "port", s.byPort) + TallyTableHtml("By station", "station", s.byStation) +
          TallyTableHtml("By operator", "operator", s.byOperator) + TallyTableHtml("By image SHA-256", "image", s.byImage);
  html += "<h2>Failures by cause</h2>\n<table><tr><th>cause</th><th>meters</th></tr>\n";
  for (const auto& [cause, n] : s.byCause)
    html += "<tr><td>" + Html(cause) + "</td><td class=n>" + std::to_string(n) + "</td></tr>\n";
  return html + "</table>\n</body></html>\n";
}

}  // namespace qr::station
