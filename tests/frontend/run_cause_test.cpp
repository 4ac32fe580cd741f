// The watch that names why a run failed, fed the events a run gives, and the trace's own format.

#include <gtest/gtest.h>

#include <fstream>

#include "frontend/log_text.h"
#include "frontend/run_cause.h"
#include "frontend/run_trace.h"
#include "platform/messages.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;
using Clock = RunCauseWatch::Clock;

// The clock's zero point stands in for the start of a run. The times given to Tick and End are
// offsets from it, so a 60 s run takes no real time and the thresholds are hit exactly.
const Clock::time_point kStart{};

// Takes the vector by value so that a call can write its bytes as a brace list. One call is one
// read: the whole list reaches the watch together.
void Read(RunCauseWatch& watch, std::vector<uint8_t> bytes) { watch.BytesRead(bytes); }

// A run of the watch: begun at kStart on /dev/ttyUSB0 with 16M, its line at the boot rate.
RunCauseWatch& Begun(RunCauseWatch& watch) {
  // Begin has to come first, because what happens before it does not count for the run. The true
  // and the empty error text in LineOpened mark the line as open, and that is why a device that
  // vanishes later counts as lost and not as never there.
  watch.Begin("/dev/ttyUSB0", "16M", kStart);
  watch.LineOpened(1, "38400,N,8,1", true, {});
  return watch;
}

// Leaves the watch at "section F at 35 %", the place the hints in the table quote. The third
// numbered line opens the section stage, then S and F arrive as separate reads, the later letter
// naming the section, and the progress status adds the percent.
void ReachSectionF(RunCauseWatch& watch) {
  Read(watch, {'W'});
  watch.Status(STATUS_TEXT, 0, "1.Loading loader 1...");
  watch.Status(STATUS_TEXT, 0, "2.Loading loader 2....");
  watch.Status(STATUS_TEXT, 0, "3.Loading update data....");
  Read(watch, {'S'});
  Read(watch, {'F'});
  watch.Status(STATUS_PROGRESS, 35, {});
}

// Both loops over this table cover just the causes listed in it, so a new cause needs a row here.
// The id is also the word a trace's cause line carries, as in "cause line_lost gone", so changing
// one changes what is written to files.
const std::pair<RunCause, const char*> kIds[] = {
    {RunCause::NoBootRequest, "no_boot_request"}, {RunCause::UnreadableAtBootRate, "unreadable_at_boot_rate"},
    {RunCause::LoaderMissing, "loader_missing"},  {RunCause::SilentMeter, "silent_meter"},
    {RunCause::LineLost, "line_lost"},            {RunCause::Stopped, "stopped"},
    {RunCause::RunTooLong, "run_too_long"},       {RunCause::MeterError, "meter_error"},
    {RunCause::NoSuchDevice, "no_such_device"}};

TEST(RunCause, IdsAreStableAndReadBack) {
  for (const auto& [cause, id] : kIds) {
    EXPECT_STREQ(RunCauseId(cause), id);
    EXPECT_EQ(RunCauseFromId(id), cause);
  }
  // An id that is not known gives no cause at all, not some default one.
  EXPECT_EQ(RunCauseFromId("timeout"), std::nullopt);
  EXPECT_EQ((RunCauseReport{RunCause::LineLost, {}}).Headline(), "Cause: line lost (line_lost)");
}

// A row of the window's log holds 40 bytes, and a text of 40 bytes gets an empty row after it:
// every row the program writes itself is shorter.
bool FitsOneRow(const std::string& row) { return CutLogText(row).size() == 1; }

TEST(RunCause, EveryCauseAndEveryWaitingLineHasARowThatFitsTheLog) {
  for (const auto& [cause, id] : kIds) {
    // The hint is filled in to show that LogRow leaves it out: the row is the name alone after
    // "Cause: ", since a hint would not fit the row.
    const std::string row = RunCauseReport{cause, "a hint"}.LogRow();
    EXPECT_TRUE(FitsOneRow(row)) << row;
    EXPECT_EQ(row, "Cause: " + RunCauseName(cause));
  }
  RunCauseWatch waiting;
  Begun(waiting);
  RunCauseWatch unreadable;
  Begun(unreadable);
  // Neither byte is a boot request, so this watch has heard something it cannot read, while the
  // other has heard nothing. That difference alone selects the row Tick leads to.
  Read(unreadable, {0x80, 0x81});
  const std::pair<RunCauseWatch*, const char*> kWaits[] = {{&waiting, kNoBootRequestRow}, {&unreadable, kUnreadableRow}};
  for (const auto& [watch, expected] : kWaits) {
    // Ten seconds is the earliest moment the waiting line is due. The size is asserted, not just
    // expected, because the next step indexes the first line.
    const std::vector<std::string> lines = watch->Tick(kStart + 10s);
    ASSERT_EQ(lines.size(), 1u);
    // Tick returns the long sentence, and LogRow turns it into the short row made for the window.
    EXPECT_EQ(RunCauseWatch::LogRow(lines[0]), expected);
    EXPECT_TRUE(FitsOneRow(expected)) << expected;
  }
}

struct EndCase {
  const char* name;
  void (*events)(RunCauseWatch&);
  RunOutcome how;
  Clock::duration endAt;
  RunCause cause;
  const char* hintPart;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunCauseEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RunCauseEnd, NamesTheCauseAndWhere) {
  const EndCase& c = GetParam();
  RunCauseWatch watch;
  c.events(Begun(watch));
  // The 30 is the silence in seconds that the hint quotes, as in "nothing went either way for 30
  // s". It is the same for every row, also those that end for another reason.
  RunCauseReport report = watch.End(c.how, 30, kStart + c.endAt);
  EXPECT_EQ(report.cause, c.cause) << report.Id();
  EXPECT_NE(report.hint.find(c.hintPart), std::string::npos) << report.hint;
  EXPECT_FALSE(watch.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunCauseEnd,
    testing::Values(
        EndCase{"SilenceBeforeABootRequest", [](RunCauseWatch&) {}, RunOutcome::Silent, 30s, RunCause::NoBootRequest,
                "at 38400 bit/s, the boot rate of the 16M crystal"},
        EndCase{"CancelSoonAfterUpdate", [](RunCauseWatch&) {}, RunOutcome::Cancelled, 3s, RunCause::Stopped, ""},
        EndCase{"CancelAfterWaitingLong", [](RunCauseWatch&) {}, RunOutcome::Cancelled, 12s, RunCause::NoBootRequest,
                "/dev/ttyUSB0 is its port"},
        EndCase{"GarbledBootRequest", [](RunCauseWatch& w) { Read(w, {0xF8, 0xFE}); }, RunOutcome::Cancelled, 3s,
                RunCause::UnreadableAtBootRate, ": F8 FE. The crystal (16M"},
        EndCase{"SilenceInASection", ReachSectionF, RunOutcome::Silent, 60s, RunCause::SilentMeter,
                "at section F at 35 %: nothing went either way for 30 s"},
        EndCase{"SilenceWhileProgramming",
                [](RunCauseWatch& w) {
                  ReachSectionF(w);
                  w.Status(STATUS_TEXT, 0, "4.Programing flash....");
                  w.Status(STATUS_PROGRESS, 72, {});
                },
                RunOutcome::Silent, 60s, RunCause::SilentMeter, "at programming at 72 %"},
        EndCase{"TimeLimitInLoader2",
                [](RunCauseWatch& w) {
                  Read(w, {'V'});
                  w.Status(STATUS_TEXT, 0, "2.Loading loader 2....");
                },
                RunOutcome::TooLong, 60s, RunCause::RunTooLong, "it was at loader 2"},
        EndCase{"HangUpThenItsBox",
                [](RunCauseWatch& w) {
                  ReachSectionF(w);
                  w.LineHungUp();
                  w.Box("The serial port was lost: /dev/ttyUSB0 (port 1) hung up.", "Warning");
                },
                RunOutcome::Failed, 60s, RunCause::LineLost, "/dev/ttyUSB0 went away at section F at 35 %"},
        EndCase{"ReopenOfAVanishedDevice",
                [](RunCauseWatch& w) {
                  Read(w, {'W'});
                  w.Status(STATUS_TEXT, 0, "1.Loading loader 1...");
                  w.Box("Can't open port!\n/dev/ttyUSB0: no such device", "Error");
                },
                RunOutcome::Failed, 5s, RunCause::LineLost, "pulled or lost power"},
        EndCase{"Loader2Missing",
                [](RunCauseWatch& w) {
                  Read(w, {'V'});
                  w.Box("Open pgm2 failed!\n/opt/Lib/Qr7430M/Pgm_7430M.bin: No such file or directory", "Error");
                },
                RunOutcome::Cancelled, 60s, RunCause::LoaderMissing,
                "Pgm_7430M.bin is missing from /opt/Lib/Qr7430M: it is loader 2 for variant M"},
        EndCase{"AnyOtherBox",
                [](RunCauseWatch& w) { w.Box("No crystal is chosen.\nChoose the meter's crystal", "Warning"); },
                RunOutcome::Cancelled, 60s, RunCause::MeterError, "No crystal is chosen. Choose"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A device that is not there when the run starts (a wrong [DEVICES] line, a port past the list) is
// its own cause; one that goes away once the line was open is a lost line.
TEST(RunCause, ADeviceThatWasNeverThereIsNoLostLine) {
  const std::string box = "Can't open port!\n/dev/ttyUSB0: no such device";
  RunCauseWatch never;
  never.Begin("/dev/ttyUSB0", "16M", kStart);
  never.LineOpened(1, "38400,N,8,1", false, "no such device");
  never.Box(box, "Error");
  const RunCauseReport report = never.End(RunOutcome::Failed, 0, kStart + 1s);
  EXPECT_EQ(report.cause, RunCause::NoSuchDevice);
  EXPECT_EQ(report.hint, "/dev/ttyUSB0: no such device: check the cable and the port");
  RunCauseWatch gone;
  Begun(gone);
  Read(gone, {'W'});
  gone.Status(STATUS_TEXT, 0, "1.Loading loader 1...");
  gone.Box(box, "Error");
  EXPECT_EQ(gone.End(RunOutcome::Failed, 0, kStart + 1s).cause, RunCause::LineLost);
  // Before any run: only a device that is not there has a cause.
  EXPECT_EQ(CauseOfUnopenedLine("/dev/ttyUSB0", box)->cause, RunCause::NoSuchDevice);
  EXPECT_EQ(CauseOfUnopenedLine("/dev/ttyUSB0", "Can't open port!\n/dev/ttyUSB0: no permission"), std::nullopt);
}

// A box before the run began (a file that did not load) is no cause of the run's.
TEST(RunCause, OnlyWhatHappensInTheRunCounts) {
  RunCauseWatch watch;
  watch.Box("Open pgm1 failed!", "Error");
  Read(watch, {0x80});
  Begun(watch);
  EXPECT_EQ(watch.End(RunOutcome::Cancelled, 0, kStart + 1s).cause, RunCause::Stopped);
}

TEST(RunCause, TheWaitingLineComesOnceAfterTenSeconds) {
  RunCauseWatch watch;
  Begun(watch);
  EXPECT_TRUE(watch.Tick(kStart + 9s).empty());
  std::vector<std::string> lines = watch.Tick(kStart + 10s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "No boot request yet at 38400 bit/s, the boot rate of the 16M crystal: switch the meter on in "
                      "upgrade mode, and check that /dev/ttyUSB0 is its port.");
  // The line has been given at 10 s, so a later Tick stays silent instead of repeating it.
  EXPECT_TRUE(watch.Tick(kStart + 20s).empty());
  // Once the meter has asked, nothing is said about waiting.
  RunCauseWatch asked;
  Begun(asked);
  Read(asked, {'W'});
  EXPECT_TRUE(asked.Tick(kStart + 11s).empty());
}

TEST(RunTrace, TextFieldsReadBackWhole) {
  // The samples hold what could break a line or the escaping itself: a line feed, a backslash and
  // a control byte. The empty text and "-" must stay different, although "-" stands for no bytes
  // in a tx line.
  for (std::string text : {std::string("1.Loading loader 1..."), std::string("a\nb\\c\x7f"), std::string(),
                           std::string("-")}) {
    EXPECT_EQ(UnescapeTraceText(RunTrace::EscapeTraceText(text)), text);
    EXPECT_EQ(RunTrace::EscapeTraceText(text).find('\n'), std::string::npos);
  }
  // With false the space is escaped too. A field in the middle of a line needs that, because
  // spaces separate the fields; a text at the end of the line can keep its spaces.
  EXPECT_EQ(RunTrace::EscapeTraceText("a b", false), "a\\x20b");
}

TEST(RunTrace, EveryEventIsOneLineReadBack) {
  TempDir dir;
  std::string error;
  {
    // The inner block destroys the trace and then its file before the file is read back. The trace
    // is declared second so that it goes first, as it was built on the file.
    std::unique_ptr<TraceFile> file = TraceFile::Create(dir.File("t.trace"), "test", error);
    ASSERT_TRUE(file) << error;
    RunTrace trace(*file, "port 2");
    trace.LineOpened(2, "9600,N,8,1", true, {});
    const std::vector<uint8_t> bytes = {0x18, 0x00, 0xFF};
    trace.BytesWritten(bytes);
    trace.BytesWritten({});
    trace.BytesRead(std::vector<uint8_t>{'W'});
    trace.Status(STATUS_TEXT, 0, "1.Loading loader 1...");
    trace.Box("Can't open port!\n/dev/x: no such device", "Error");
    trace.LineHungUp();
    trace.Cause({RunCause::LineLost, "gone"});
  }
  std::optional<std::vector<TraceEvent>> events = ReadTrace(dir.File("t.trace"), error);
  ASSERT_TRUE(events) << error;
  std::vector<std::string> lines;
  for (const TraceEvent& e : *events) lines.push_back(e.WithoutTime());
  // The port name "port 2" becomes "port\x202": the escape is exactly two hex digits, so the last
  // 2 is the name's own. The box's line feed becomes \x0a, which keeps the event on one line.
  EXPECT_EQ(lines, (std::vector<std::string>{"port\\x202 open 2 9600,N,8,1 ok", "port\\x202 tx 1800ff",
                                             "port\\x202 tx -", "port\\x202 rx 57",
                                             "port\\x202 status text 1.Loading loader 1...",
                                             "port\\x202 box Error Can't open port!\\x0a/dev/x: no such device",
                                             "port\\x202 hangup", "port\\x202 cause line_lost gone"}));
  EXPECT_EQ((*events)[1].Bytes(), (std::vector<uint8_t>{0x18, 0x00, 0xFF}));
  EXPECT_TRUE((*events)[2].Bytes().empty());
  // Equal times pass, as the comparison is strict; only a time that goes back would fail.
  EXPECT_TRUE(std::is_sorted(events->begin(), events->end(),
                             [](const TraceEvent& a, const TraceEvent& b) { return a.seconds < b.seconds; }));
}

}  // namespace
}  // namespace qr::test
