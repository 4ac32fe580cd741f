// Reading records back: the chain check finds every removed, changed or moved line, and the
// summary, CSV and page show what the lines say.

#include <gtest/gtest.h>

#include <sstream>

#include "station/record_json.h"
#include "station/record_report.h"
#include "station/station_record.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-12-15 12:00:00 UTC, fixed so that the tests can compare hashes, dates and rates with exact
// text.
const system_clock::time_point kT0 = system_clock::time_point(std::chrono::milliseconds(1765800000000));

// One run to put in a record, with its start in seconds after kT0. The struct only points at its
// strings, so a name built at run time has to outlive the call of RecordOf.
struct PlannedRun {
  const char* port;
  int startS, seconds;
  const char* cause;  // nullptr: done
  const char* station = "line 1";
};

// A record as a station writes it, one line per run.
std::string RecordOf(const std::vector<PlannedRun>& runs) {
  // The place carries the chain from line to line: the first line has seq 1 and an empty prev, and
  // each later one has the next seq and the hash of the line before it.
  std::string text;
  station::LedgerPlace place{"", "Ana", "qr7430-flash 2.0.1.0", 1, ""};
  for (const PlannedRun& run : runs) {
    station::MeterRecord m;
    m.started = kT0 + std::chrono::seconds(run.startS);
    m.ended = m.started + std::chrono::seconds(run.seconds);
    m.port = m.device = run.port;
    m.variant = 'C';
    m.crystal = "27M";
    m.imageSha256 = std::string(64, 'e');
    // A run without a cause is a done one; cause and reason are filled in for failures only.
    m.done = !run.cause;
    if (run.cause) {
      m.cause = run.cause;
      m.reason = "It failed.";
    }
    place.station = run.station;
    const std::string line = station::RecordLine(m, {{"app.s", std::string(64, 'f')}}, place);
    text += line;
    ++place.seq;
    // RecordLine's text ends in a line feed, while the lines from LinesOf have lost theirs. The
    // tests hash both kinds, so LineSha256 has to give the same value with and without it.
    place.prev = station::LineSha256(line);
  }
  return text;
}

// Splits at line feeds and drops them. A carriage return stays at the end of its line, which the
// CSV test needs to see the row ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each line its line feed back, the last one too. A test that wants an unfinished last line
// appends that piece to the result itself.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Reads the text as if from a file named record.jsonl, the name that the expected reports contain.
// The set starts empty, so the text becomes chains[0].
station::RecordSet Read(const std::string& text) {
  station::RecordSet set;
  station::ReadRecordText("record.jsonl", text, set);
  return set;
}

// Three done and one failed. The runs span 174 s, from the first start at 0 s to the last end at
// 110 + 64 s, and overlap only across the two ports.
const std::vector<PlannedRun> kFourRuns = {
    {"/dev/ttyUSB0", 0, 60, nullptr}, {"/dev/ttyUSB1", 5, 62, nullptr},
    {"/dev/ttyUSB0", 70, 30, "silent_meter"}, {"/dev/ttyUSB0", 110, 64, nullptr}};

TEST(RecordReport, AnUntouchedRecordIsIntact) {
  const std::string text = RecordOf(kFourRuns);
  station::RecordSet set = Read(text);
  ASSERT_EQ(set.chains.size(), 1u);
  EXPECT_TRUE(set.chains[0].Intact()) << station::ReportText(set);
  EXPECT_EQ(set.chains[0].lines, 4u);
  // No later line holds the hash of the last one, so the chain has to give it itself.
  EXPECT_EQ(set.chains[0].lastSha256, station::LineSha256(LinesOf(text).back()));
  EXPECT_EQ(set.meters.size(), 4u);
}

TEST(RecordReport, EveryTamperingBreaksTheChainWhereItIs) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  std::string changed = lines[1];
  changed.replace(changed.find("\"done\""), 6, "\"fail\"");
  struct Case {
    const char* what;
    std::string text;
    uint64_t brokenAt;
    const char* why;
  } cases[] = {
      {"line 2 removed", Joined({lines[0], lines[2], lines[3]}), 2, "its seq is 3, not 2"},
      {"line 1 removed", Joined({lines[1], lines[2], lines[3]}), 1, "its seq is 2, not 1"},
      {"line 2 changed", Joined({lines[0], changed, lines[2], lines[3]}), 3, "its prev is not the SHA-256 of line 2"},
      {"lines 2 and 3 swapped", Joined({lines[0], lines[2], lines[1], lines[3]}), 2, "its seq is 3, not 2"},
      {"a line without ledger fields added", Joined({lines[0], "{\"result\":\"done\"}", lines[1]}), 2,
       "it has no ledger fields"},
      {"a line that is no record", Joined({lines[0], "garbage", lines[1]}), 2, "it is no JSON record"},
      {"the last line cut", Joined({lines[0], lines[1]}) + lines[2].substr(0, 40), 3, "it is no JSON record"},
      {"the last line without its line feed", Joined({lines[0], lines[1]}) + lines[2], 3, "it is not whole"},
  };
  for (const Case& c : cases) {
    station::RecordSet set = Read(c.text);
    ASSERT_EQ(set.chains.size(), 1u);
    // The next checks index breaks[0], so an empty list has to end the test here.
    ASSERT_FALSE(set.chains[0].breaks.empty()) << c.what;
    EXPECT_EQ(set.chains[0].breaks[0].from, c.brokenAt) << c.what;
    EXPECT_NE(set.chains[0].breaks[0].why.find(c.why), std::string::npos) << c.what << ": " << set.chains[0].breaks[0].why;
  }
}

// A line with one member's text replaced, as someone editing the file would leave it.
std::string Edited(std::string line, const std::string& from, const std::string& to) {
  // Replaces the first occurrence only. When the text is not in the line, find gives npos and
  // replace throws std::out_of_range, so a test cannot go on with an unedited line by mistake.
  return line.replace(line.find(from), from.size(), to);
}

std::vector<std::pair<uint64_t, uint64_t>> BrokenLines(const station::RecordSet& set) {
  std::vector<std::pair<uint64_t, uint64_t>> lines;
  for (const station::ChainBreak& b : set.chains.at(0).breaks) lines.emplace_back(b.from, b.to);
  return lines;
}

TEST(RecordReport, ALineRemovedIsOneBreakNotOneForEveryLineAfterIt) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  station::RecordSet set = Read(Joined({lines[0], lines[2], lines[3]}));
  EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}})) << station::ReportText(set);
}

TEST(RecordReport, EveryBreakIsNamedNotOnlyTheFirst) {
  std::vector<std::string> lines = LinesOf(RecordOf({{"p1", 0, 5, nullptr}, {"p1", 10, 5, nullptr}, {"p1", 20, 5, nullptr},
                                                      {"p1", 30, 5, nullptr}, {"p1", 40, 5, nullptr}, {"p1", 50, 5, nullptr}}));
  lines[1] = Edited(lines[1], "\"done\"", "\"fail\"");  // breaks line 3
  lines[4] = Edited(lines[4], "\"done\"", "\"fail\"");  // breaks line 6, behind the first break
  station::RecordSet set = Read(Joined(lines));
  EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}, {6, 6}})) << station::ReportText(set);
  // The report opens with the first break and lists the later one on an indented line of its own.
  const std::string text = station::ReportText(set);
  EXPECT_NE(text.find("CHAIN BROKEN at line 3: its prev is not the SHA-256 of line 2"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  and at line 6: its prev is not the SHA-256 of line 5"), std::string::npos) << text;

  // A run of damaged lines is one break, named by its first and last line.
  set = Read(Joined({lines[0], "x", "x", "x"}));
  EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 4}})) << station::ReportText(set);
}

// Lines without ledger fields are accepted at the start of a file, as written before the ledger.
// Taking out the format alone must not make chained lines pass for those: their seq and prev are
// still there.
TEST(RecordReport, AChainedRecordCannotPassWithoutItsLedgerFields) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  std::vector<std::string> noFormat;
  for (const std::string& line : lines) noFormat.push_back(Edited(line, "\"format\":2,", ""));
  station::RecordSet set = Read(Joined(noFormat));
  ASSERT_FALSE(set.chains[0].Intact()) << "every format removed";
  // Only the first break is compared. The edit also changed the hashes that the prev fields name,
  // so the chain may have more to report.
  EXPECT_EQ(BrokenLines(set).front(), (std::pair<uint64_t, uint64_t>{1, 4})) << station::ReportText(set);
  EXPECT_NE(set.chains[0].breaks[0].why.find("no format"), std::string::npos) << set.chains[0].breaks[0].why;

  // Chained first, then lines without the chain's fields.
  set = Read(Joined({lines[0], lines[1], Edited(Edited(lines[2], "\"format\":2,", ""), "\"seq\":3,", "")}));
  EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}})) << station::ReportText(set);
}

// Several of these spellings would turn into the expected 1 under a lenient conversion: 1.0, 1e0
// and 10E-1 have that value, and 18446744073709551617 is 2^64 + 1, which wraps to 1 in 64 bits.
// The check therefore has to look at the number as written.
TEST(RecordReport, NumbersOfTheLedgerAreWholeNumbersAsWritten) {
  const std::string line = LinesOf(RecordOf(kFourRuns))[0];
  for (const char* seq : {"-1", "1.0", "1e0", "10E-1", "18446744073709551617", "\"1\"", "true"}) {
    station::RecordSet set = Read(Edited(line, "\"seq\":1,", std::string("\"seq\":") + seq + ",") + "\n");
    EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}})) << seq;
    // The run still counts as a meter, but with seq 0, since the line has no usable number.
    EXPECT_EQ(set.meters.at(0).seq, 0u) << seq;
  }
  station::RecordSet set = Read(Edited(line, "\"format\":2,", "\"format\":2.0,") + "\n");
  EXPECT_FALSE(set.chains[0].Intact()) << "format 2.0";
}

TEST(RecordReport, BytesThatAreNoUtf8AndLoneSurrogatesBreakTheirLine) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  // In order: a byte that UTF-8 never uses, an overlong slash, a surrogate encoded as three bytes,
  // and a high and a low surrogate escaped without their partner.
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                 std::string("\\ud800"), std::string("\\udc00x")}) {
    // The bad text takes the place of the operator's name inside its quotes, so the JSON around it
    // stays well formed and the name alone is at fault.
    station::RecordSet set = Read(Joined({lines[0], Edited(lines[1], "Ana", bad), lines[2]}));
    // The line itself, and the next, whose prev names the line as it was.
    ASSERT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}, {3, 3}})) << station::ReportText(set);
    EXPECT_NE(set.chains[0].breaks[0].why.find("it is no JSON record"), std::string::npos);
    EXPECT_EQ(set.meters.size(), 2u);
  }
}

// A line over the limit is reported and gives no meter, but its hash must still cover all its
// bytes, or the line after it could not be checked.
TEST(RecordReport, ALineOfAnyLengthIsReadInBoundedMemory) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  // Longer than any line a station writes, and a valid record all the same: its chain is
  // checked on, the line itself is damaged.
  const std::string huge = Edited(lines[1], "\"Ana\"", "\"" + std::string(station::kMostLineBytes, 'a') + "\"");
  const std::string next = Edited(lines[2], station::LineSha256(lines[1]), station::LineSha256(huge));
  station::RecordSet set;
  station::ReadRecordText("record.jsonl", Joined({lines[0], huge, next}), set);
  EXPECT_EQ(BrokenLines(set), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}})) << station::ReportText(set);
  EXPECT_NE(set.chains[0].breaks[0].why.find("longer than 1 MiB"), std::string::npos);
  EXPECT_EQ(set.meters.size(), 2u);

  // The same from a file, read in pieces: here the first line's first MiB ends with a piece.
  const std::string hugeFirst = "{\"result\":\"done\",\"port\":\"" + std::string(4 * station::kMostLineBytes, 'a') + "\"}";
  TempDir dir;
  station::RecordSet fromFile;
  // The long line comes first and has no ledger fields. It must be reported for its length, not
  // accepted as a line from before the ledger.
  station::ReadRecordFile(dir.Write("record.jsonl", Joined({hugeFirst, lines[0]})), fromFile);
  ASSERT_FALSE(fromFile.chains[0].breaks.empty());
  EXPECT_EQ(fromFile.chains[0].breaks[0].from, 1u) << station::ReportText(fromFile);
  EXPECT_NE(fromFile.chains[0].breaks[0].why.find("longer than 1 MiB"), std::string::npos);
}

TEST(RecordReport, ALineCutByACrashAndMarkedByTheStationIsNoBreak) {
  const std::vector<std::string> lines = LinesOf(RecordOf(kFourRuns));
  const std::string cut = lines[1].substr(0, 50);
  station::LedgerPlace place{"line 1", "Ana", "qr7430-flash 2.0.1.0", 3, station::LineSha256(cut)};
  const std::string mark = station::CutLine(place, 2, cut.size(), kT0);
  const std::string after = Edited(Edited(lines[2], "\"seq\":3", "\"seq\":4"), station::LineSha256(lines[1]),
                                   station::LineSha256(mark));
  // Joined ends the cut piece with a line feed, and the mark brings its own. The last line came
  // from LinesOf and needs one added.
  station::RecordSet set = Read(Joined({lines[0], cut}) + mark + after + "\n");
  EXPECT_TRUE(set.chains[0].Intact()) << station::ReportText(set);
  EXPECT_EQ(set.chains[0].cuts, std::vector<uint64_t>{2});
  EXPECT_EQ(set.meters.size(), 2u) << "the mark is no meter";
  EXPECT_NE(station::ReportText(set).find("line 2 was cut off by a crash; line 3 marks it"), std::string::npos);

  // A mark that names another line marks nothing.
  set = Read(Joined({lines[0], cut, "x"}) + mark);
  EXPECT_FALSE(set.chains[0].Intact()) << station::ReportText(set);
}

// Each file keeps a chain of its own, and the copy is intact by itself with its 2 lines. The
// meters are shared by the set, so the order of reading decides which file is said to repeat them.
TEST(RecordReport, AMeterGivenTwiceIsCountedOnce) {
  const std::string text = RecordOf(kFourRuns);
  const std::vector<std::string> lines = LinesOf(text);
  station::RecordSet set;
  station::ReadRecordText("record.jsonl", text, set);
  station::ReadRecordText("copy.jsonl", Joined({lines[0], lines[1]}), set);  // a copy taken earlier
  EXPECT_EQ(set.meters.size(), 4u);
  EXPECT_EQ(set.chains[1].repeated, 2u);
  const std::string report = station::ReportText(set);
  EXPECT_NE(report.find("Meters: 3 done, 1 failed."), std::string::npos) << report;
  EXPECT_NE(report.find("copy.jsonl: 2 lines, chain intact"), std::string::npos) << report;
  EXPECT_NE(report.find("  2 meters were read already from record.jsonl: counted once"), std::string::npos)
      << report;
}

// The first ledger line continues the count of the lines already in the file: after one old line
// it has seq 2, and its prev is the hash of that old line. The same kind of line after a chained
// one is a break, as the tampering cases show.
TEST(RecordReport, LinesFromBeforeTheLedgerStartAFileWithoutBreakingIt) {
  const std::string old = "{\"started\":\"2025-12-15T11:00:00.000Z\",\"ended\":\"2025-12-15T11:01:00.000Z\","
                          "\"port\":\"3\",\"result\":\"done\",\"reason\":\"\"}";
  station::LedgerPlace place{"line 1", "", "qr7430-flash 2.0.1.0", 2, station::LineSha256(old)};
  station::MeterRecord m;
  m.started = kT0;
  m.ended = kT0 + 1s;
  m.done = true;
  station::RecordSet set = Read(old + "\n" + station::RecordLine(m, {}, place));
  EXPECT_TRUE(set.chains[0].Intact()) << station::ReportText(set);
  EXPECT_EQ(set.meters.size(), 2u);
}

// The run times in order are 30, 60, 62, 64 and 100 s, so the median is 62 and the 95th percentile
// the longest. The rate counts failed meters too: 5 in the 300 s from the first start to the last
// end is 60 per hour.
TEST(RecordReport, TheSummaryCountsByPortStationImageAndCause) {
  std::vector<PlannedRun> runs = kFourRuns;
  runs.push_back({"/dev/ttyUSB0", 200, 100, "line_lost", "line 2"});
  const std::string text = station::ReportText(Read(RecordOf(runs)));
  for (const char* part : {"record.jsonl: 5 lines, chain intact; last line's SHA-256 ", "Meters: 3 done, 2 failed.",
                           "Run time: median 62.0 s, 95th percentile 100.0 s.",
                           "Meters per hour: 60.0 (2025-12-15 12:00:00 UTC to 2025-12-15 12:05:00 UTC).",
                           "done     2  failed     1  line 1 /dev/ttyUSB0\n", "done     0  failed     1  line 2 /dev/ttyUSB0\n",
                           "done     1  failed     0  line 1 /dev/ttyUSB1\n", "done     3  failed     1  line 1\n",
                           "done     3  failed     2  eeee", "  1  line_lost\n", "  1  silent_meter\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// Compared as plain text the order would be port 010a, port 10, port 9. By number 9 comes first,
// and the other two share the number 10, with the plain 10 ahead of 010a.
TEST(RecordReport, PortsAreListedInTheOrderOfTheirNumbers) {
  const std::string text = station::ReportText(
      Read(RecordOf({{"port 10", 0, 5, nullptr}, {"port 9", 1, 5, nullptr}, {"port 010a", 2, 5, nullptr}})));
  const size_t nine = text.find("port 9\n"), ten = text.find("port 10\n"), tenA = text.find("port 010a\n");
  ASSERT_NE(ten, std::string::npos) << text;
  EXPECT_LT(nine, ten) << text;
  EXPECT_LT(ten, tenA) << text;
}

TEST(RecordReport, TheCsvHasARowPerMeterThatASpreadsheetCannotRun) {
  station::RecordSet set = Read(RecordOf(kFourRuns));
  // The values are set after reading, since the CSV is made from the set and not from the file.
  set.meters[0].reason = "=HYPERLINK(\"x\"), and more";
  set.meters[1].port = "-1";
  const std::vector<std::string> rows = LinesOf(station::ReportCsv(set));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].substr(0, 25), "file,line,seq,station,ope");
  // Two steps show in this cell: an apostrophe before the equals sign makes it text, and because
  // of the comma and the quotes the cell is quoted with its inner quotes doubled.
  EXPECT_NE(rows[1].find(",\"'=HYPERLINK(\"\"x\"\"), and more\","), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",'-1,"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find(",30.000,failed,silent_meter,It failed.,"), std::string::npos) << rows[3];
  EXPECT_EQ(rows[1].back(), '\r') << "RFC 4180 rows end in CR LF";
}

// Looking at the first character alone would miss a formula sign behind a space, a tab or a
// control character. An escape character at the start is enough for the apostrophe, while a sign
// further in, as in 1-2, changes nothing.
TEST(RecordReport, NoCellStartsAFormulaBehindControlCharactersOrSpaces) {
  station::RecordSet set = Read(RecordOf(kFourRuns));
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0=1+1", 5), std::string("'\0=1+1", 6)}, {"\x01@SUM(A1)", "'\x01@SUM(A1)"},
      {"  +1", "'  +1"}, {"\t-2", "'\t-2"}, {"\x7f=1", "'\x7f=1"}, {"\x1b[31m", "'\x1b[31m"},
      {"a=1", "a=1"}, {"1-2", "1-2"}};
  for (const auto& [reason, cell] : cases) {
    set.meters[0].reason = reason;
    const std::string row = LinesOf(station::ReportCsv(set))[1];
    // The commas on both sides make the match cover the whole cell. None of the cases holds a
    // comma or a quote, so their cells are written without quotes.
    EXPECT_NE(row.find("," + cell + ","), std::string::npos) << "cell " << testing::PrintToString(reason) << " in " << testing::PrintToString(row);
  }
}

TEST(RecordReport, NamesInTheTextReportCannotActOnTheTerminalOrStartALine) {
  std::vector<PlannedRun> runs = kFourRuns;
  // The literal is split after \x07 because the b would otherwise be read as another hex digit.
  // The line feed in the name tries to start a second line of totals.
  runs.push_back({"a\x1b]0;title\x07" "b\nMeters: 99 done, 0 failed.", 200, 10, "meter\x1b[2J"});
  const std::string text = station::ReportText(Read(RecordOf(runs)));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find("\nMeters: 99"), std::string::npos) << text;
  // The name stays readable: control characters come out as a backslash, an x and two hex digits,
  // so its line feed is \x0A and the false totals stay inside the row.
  EXPECT_NE(text.find("a\\x1B]0;title\\x07b\\x0AMeters: 99 done"), std::string::npos) << text;
  EXPECT_NE(text.find("meter\\x1B[2J"), std::string::npos) << text;
}

TEST(RecordReport, ThePageListsEachFailureWithItsReasonOperatorAndNamesAsTheyGo) {
  std::vector<PlannedRun> runs = kFourRuns;
  runs.push_back({"port \u202Etxt.exe", 20, 10, "meter_error"});
  // A named variable, because the run added below only keeps a pointer to its text until RecordOf
  // has read it.
  const std::string longName = "/dev/serial/by-path/" + std::string(300, 'x');
  runs.push_back({longName.c_str(), 30, 10, nullptr});
  const std::string page = station::ReportHtml(Read(RecordOf(runs)));
  EXPECT_EQ(page.find("\u202E"), std::string::npos) << "no character turns a name around";
  EXPECT_NE(page.find("port &lt;U+202E&gt;txt.exe"), std::string::npos);
  const size_t failed = page.find("<h2>Failed meters</h2>");
  ASSERT_NE(failed, std::string::npos) << page;
  // Cut down to the one table, so that a match cannot come from another part of the page.
  const std::string table = page.substr(failed, page.find("</table>", failed) - failed);
  EXPECT_NE(table.find("<td>Ana</td><td>/dev/ttyUSB0</td><td>silent_meter</td><td>It failed.</td><td>record.jsonl:3</td>"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("meter_error"), std::string::npos) << table;
  EXPECT_NE(page.find("<h2>By operator</h2>"), std::string::npos);
  // The four runs give Ana 3 done and 1 failed, and the two added here one more of each.
  EXPECT_NE(page.find("<tr><td>Ana</td><td class=n>4</td><td class=n>2</td></tr>"), std::string::npos) << page;
  EXPECT_NE(page.find("overflow-wrap: anywhere"), std::string::npos) << "long names wrap inside their cells";
}

TEST(RecordReport, ThePageIsNeverWrittenOverARecordItReads) {
  TempDir dir;
  const std::string record = RecordOf(kFourRuns);
  dir.Write("record.jsonl", record);
  ASSERT_EQ(symlink("record.jsonl", dir.File("link.jsonl").c_str()), 0);
  // Three spellings of one file: the same name, a path with a dot, and a symbolic link. Comparing
  // the names as text would catch only the first. The record also comes second on the command
  // line, so checking the first input alone is not enough.
  for (const std::string& page : {"record.jsonl", "./record.jsonl", "link.jsonl"}) {
    CommandResult r = RunCommand({QR7430_FLASH, "report", "--html", page, "copy-first.jsonl", "record.jsonl"}, dir.Path());
    EXPECT_EQ(r.status, 2) << page << r.out << r.err;
    EXPECT_NE(r.err.find("the page would be written over it"), std::string::npos) << r.err;
    // The refusal has to come before the page is opened for writing, or the record would already
    // be emptied.
    EXPECT_EQ(ReadFile(dir.File("record.jsonl")), record);
  }
  // The same record twice is read once.
  CommandResult r = RunCommand({QR7430_FLASH, "report", "record.jsonl", "link.jsonl"}, dir.Path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Meters: 3 done, 1 failed."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 meters were read already from record.jsonl: counted once"), std::string::npos) << r.out;
}

TEST(RecordReport, ThePageIsSelfContainedWithALanePerPortAndEscapedNames) {
  std::vector<PlannedRun> runs = kFourRuns;
  runs.push_back({"<script>alert(1)</script>", 20, 10, "meter_error"});
  const std::string page = station::ReportHtml(Read(RecordOf(runs)));
  // The page uses no script of its own, so any such tag would have come from a name.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  for (const char* external : {"http:", "https:", "src=", "<link", "@import", "url("})
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  // Counts occurrences that do not overlap by moving on past each match. The step is the length of
  // the part, so an empty part would never come to an end.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = page.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  };
  // Two devices from the four runs and the port with the script tag for a name.
  EXPECT_EQ(count("<div class=lane>"), 3u);
  EXPECT_EQ(count("<div class=\"run done\""), 3u);
  EXPECT_EQ(count("<div class=\"run failed\""), 2u);
  // The first run starts at the left edge, and the axis ends with the last run at 174 s: 60 / 174
  // = 34.483%.
  EXPECT_NE(page.find("style=\"left:0.000%;width:34.483%\""), std::string::npos) << "60 s of 174 s from the start";
  EXPECT_NE(page.find("<li class=intact>"), std::string::npos);
  // The closing tag and its line feed are 8 characters, so this holds only when nothing follows
  // them.
  EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);
}

// The text has to match to the character: milliseconds are required with exactly three digits, T
// and Z are fixed, and a month 13 is refused, not carried into the next year. Anything else gives
// -1.
TEST(RecordReport, TimesAreReadOnlyInTheFormTheStationWrites) {
  EXPECT_EQ(station::ParseUtcMs("2025-12-15T12:00:00.000Z"), 1765800000000);
  EXPECT_EQ(station::ParseUtcMs("1970-01-01T00:00:01.500Z"), 1500);
  for (const char* bad : {"", "2025-12-15T12:00:00Z", "2025-13-15T12:00:00.000Z", "2025-12-15 12:00:00.000Z",
                          "2025-12-15T12:00:00.000+", "2025-12-15T12:00:00.0000Z"})
    EXPECT_EQ(station::ParseUtcMs(bad), -1) << bad;
}

}  // namespace
}  // namespace qr::test
