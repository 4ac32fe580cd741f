// qr7430-flash update, erase and send, run as the user runs them, against the simulated meter
// over a pseudo-terminal with real pauses and small images.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>

#include "frontend/run_trace.h"
#include "image/flash_image.h"
#include "meter_sim.h"
#include "platform/messages.h"
#include "support/firmware_choice.h"
#include "support/json_events.h"
#include "support/pause_recorder.h"
#include "support/pty_pair.h"
#include "support/recording_window.h"
#include "support/run_command.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine with two cores runs both builds of the tests at once.
constexpr auto kCommandLimit = 90s;

const std::vector<std::string> kRunLines = {"1.Loading loader 1...", "2.Loading loader 2....",
                                            "3.Loading update data....", "4.Programing flash....",
                                            "5.Update finished!!!"};

std::string Tagged(size_t n, char tag) {
  std::string s = Pattern(n, 5);
  s.back() = tag;
  return s;
}

// The log lines and the progress values of a run's standard output, apart.
struct RunOutput {
  std::vector<std::string> lines;
  std::vector<int> progress;
};

RunOutput Split(const std::string& out) {
  RunOutput r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int percent = 0;
    if (std::sscanf(line.c_str(), "Progress: %d%%", &percent) == 1)
      r.progress.push_back(percent);
    else
      r.lines.push_back(line);
  }
  return r;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the meter is to do: the sections it asks for, the step it falls silent at, the section in
// which it cuts the line.
struct MeterPlan {
  const char* sections = "CFBE";
  const char* silentAt = "";
  char hangupIn = 0;
  // The meter's boot ROM asks also while the line is at another rate, garbled; with the 16M crystal
  // the meter's crystal is 27M, not the 16M the updater is told.
  bool wrongRate = false;
  std::map<std::string, uint8_t> strays = {};  // a byte sent alone before a step's reply
  const char* crystal = "16M";                 // the meter's and the updater's, unless wrongRate
  unsigned runs = 1;                           // the meter boots again after each run, planned or not
  unsigned timeoutMs = 20000;                  // how long the meter waits at a step (and stays silent)
};

// A folder with a flash layout, firmware files and the loaders of variant C, and the meter that
// plays one run on its own thread. The crystal is 16M: the window's first open of the port, at
// 115200 bit/s, is then no boot request.
class MeterRun : public testing::Test {
 protected:
  MeterRun() {
    dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
    dir.Write("font.bin", Tagged(3000, 'F'));
    dir.Write("logo.bin", Tagged(100, 'E'));
    dir.Write("code.bin", SectionFile(Pattern(40 * 2048, 6), 'C'));
    dir.Write("cut.s", "S00600004844521B\nS3090000000001020304EC\nS309000000040506");
    loader1 = dir.Write("Lib/Qr7430C/Pgm_16M.bin", SectionFile(Pattern(300, 1)));
    loader2 = dir.Write("Lib/Qr7430C/Pgm_7430C.bin", SectionFile(Pattern(1000, 2)));
  }
  ~MeterRun() override {
    if (sim) sim->Stop();
    if (meterRun.valid()) meterRun.wait();
  }

  // The meter checks the loaders, and each section against the image these files make.
  void StartMeter(const MeterPlan& plan, const std::vector<std::string>& files = {}) {
    sim::MeterSimOptions opt;
    opt.sections = plan.sections;
    opt.silentAt = plan.silentAt;
    opt.hangupIn = plan.hangupIn;
    opt.wrongRate = plan.wrongRate;
    opt.strays = plan.strays;
    crystal = plan.crystal;
    if (crystal != "16M") loader1 = dir.Write("Lib/Qr7430C/Pgm_" + crystal + ".bin", SectionFile(Pattern(300, 1)));
    opt.crystal = plan.wrongRate && crystal == "16M" ? "27M" : crystal;
    opt.timeoutMs = plan.timeoutMs;
    opt.expectLoader1 = loader1;
    opt.expectLoader2 = loader2;
    if (!files.empty()) opt.expectImage = ImageOf(files);
    // The port's name goes with a cut line: a pseudo-terminal number, freed, is soon another
    // test's line, and a reopen would find that one.
    opt.linkPath = dir.File("meter");
    sim = std::make_unique<sim::MeterSim>(opt);
    meterRun = std::async(std::launch::async, [this, runs = plan.runs] {
      bool allWell = true;
      for (unsigned run = 0; run < runs; ++run) allWell = sim->Run() && allWell;
      return allWell;
    });
  }

  // The flash image the engine makes of the files, as the meter must receive it.
  std::string ImageOf(const std::vector<std::string>& files) {
    RecordingWindow window;
    CFlashImage image(window);
    ChooseFirmware(image, dir, files);
    return dir.Write("image.bin", std::string(reinterpret_cast<const char*>(image.m_pFlashImage.get()),
                                              CFlashImage::kImageSize));
  }

  std::vector<std::string> Command(const std::string& command, std::vector<std::string> args) {
    std::vector<std::string> argv = {QR7430_FLASH, command, "--port", sim ? sim->DevicePath() : "/dev/null-meter",
                                     "--crystal", crystal, "--lib", dir.File("Lib")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  bool MeterWentAsPlanned() {
    bool ok = meterRun.wait_for(kCommandLimit) == std::future_status::ready && meterRun.get();
    for (const std::string& p : sim->Problems()) ADD_FAILURE() << "meter: " << p;
    return ok;
  }

  TempDir dir;
  std::string crystal = "16M";
  std::string loader1, loader2;
  std::unique_ptr<sim::MeterSim> sim;
  std::future<bool> meterRun;
};

TEST_F(MeterRun, UpdateRunsAsTheWindowsUpdateAndEndsWithStatusZero) {
  StartMeter({.sections = "FE"}, {"font.bin", "logo.bin"});
  StartedCommand flash(Command("update", {"--reserve-program", "font.bin", "logo.bin"}), dir.Path());
  CommandResult r = flash.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  RunOutput out = Split(r.out);
  EXPECT_EQ(out.lines,
            Concat({"----Include Files:", "font.bin", "logo.bin", "Ready to update program......"}, kRunLines));
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.front(), 1);
  EXPECT_EQ(out.progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(out.progress.begin(), out.progress.end()));
  EXPECT_TRUE(MeterWentAsPlanned());
  EXPECT_EQ(sim->Sections().size(), 2u);
  EXPECT_EQ(sim->ParamBlock().substr(36, 4), std::string("\x01\0\0\0", 4)) << "Reserve Program";
}

TEST_F(MeterRun, EraseRunsTheInitflashRunAndEndsWithStatusZero) {
  StartMeter({.sections = ""});
  CommandResult r = StartedCommand(Command("erase", {}), dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Split(r.out).lines, Concat({"----Erase Flash:"}, kRunLines));
  EXPECT_TRUE(MeterWentAsPlanned());
  EXPECT_EQ(sim->ParamBlock().substr(16, 24), std::string(16, '\0') + std::string(4, '\xFF') + std::string(4, '\0'))
      << "the erase marker, and no Reserve Program";
}

struct StopCase {
  const char* name;
  int signal;
  MeterPlan meter;
  std::vector<std::string> files;
  const char* signalAfter;  // on standard output
  bool cutOff;              // the worker was inside a transfer
};
// Test names in the listings say which row failed.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedRun : public MeterRun, public testing::WithParamInterface<StopCase> {};

// Ctrl-C cancels as Cancel does; the command ends soon after even when a section of minutes is
// under way.
TEST_P(StoppedRun, CancelsAsTheWindowsCancelAndEndsWithStatusOne) {
  const StopCase& c = GetParam();
  StartMeter(c.meter);
  StartedCommand flash(Command("update", c.files), dir.Path());
  ASSERT_TRUE(flash.WaitForOutput(c.signalAfter, kCommandLimit)) << flash.Out();
  const auto signalled = std::chrono::steady_clock::now();
  flash.Signal(c.signal);
  CommandResult r = flash.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s) << "40 blocks would take 12 s more";
  std::vector<std::string> lines = Split(r.out).lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Stop updating!!!") << r.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "5.Update finished!!!"), 0);
  std::string stopped = std::string("Error: Stopped by SIG") + sigabbrev_np(c.signal) + ".\n";
  EXPECT_EQ(r.err.rfind(stopped, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Warning: A transfer to the meter was still under way") != std::string::npos, c.cutOff)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoppedRun,
    testing::Values(StopCase{"WhileTheMeterIsSilent", SIGINT, {.sections = "F", .silentAt = "S"}, {"font.bin"},
                             "3.Loading update data....", false},
                    // The section stops at its next block: nothing is left under way.
                    StopCase{"InTheMiddleOfALongSection", SIGTERM, {.sections = "C"}, {"code.bin"},
                             "Progress: 4%", false},
                    // The terminal was closed: a stop as SIGTERM is, not a death in mid-run.
                    StopCase{"TerminalClosed", SIGHUP, {.sections = "F", .silentAt = "S"}, {"font.bin"},
                             "3.Loading update data....", false}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

enum class Loader1 { Kept, Missing, Folder };

// A second Ctrl-C during the wait for a transfer under way ends the program at once.
// The window's silence rule, with the limit of the same settings file: the meter falls silent when it
// should ask for the logo, and the run ends with the window's cause, cancelled as Cancel does.
TEST_F(MeterRun, ASilentMeterEndsTheRunByTheWindowsSilenceRule) {
  dir.Write("Lib/QR7430.ini", "[UPDATE]\nsilence=4\n");
  StartMeter({.sections = "FE", .silentAt = "E"}, {"font.bin", "logo.bin"});
  CommandResult r = StartedCommand(Command("update", {"font.bin", "logo.bin"}), dir.Path()).Wait(kCommandLimit);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cause: silent meter (silent_meter)\n  The meter stopped answering at section F at "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing went either way for 4 s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the USB hub"), std::string::npos) << r.err;
  const std::vector<std::string> lines = Split(r.out).lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Stop updating!!!");
  sim->Stop();
  EXPECT_TRUE(MeterWentAsPlanned()) << "the silent meter got more bytes";
}

// Loader 1 at 4M is followed by a pause of 2.3 s that nothing cuts short.
TEST_F(MeterRun, ASecondCtrlCEndsATransferUnderWayAtOnce) {
  StartMeter({.sections = "C", .crystal = "4M"});
  StartedCommand flash(Command("update", {"code.bin"}), dir.Path());
  ASSERT_TRUE(flash.WaitForOutput("1.Loading loader 1...", kCommandLimit)) << flash.Out();
  flash.Signal(SIGINT);
  ASSERT_TRUE(flash.WaitForOutput("Stop updating!!!", kCommandLimit)) << flash.Out();
  const auto again = std::chrono::steady_clock::now();
  flash.Signal(SIGINT);
  CommandResult r = flash.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s) << "the 3 s for the transfer were waited out";
  EXPECT_NE(r.err.find("Warning: Stopped by SIGINT while a transfer to the meter was still under way; it ends here, "
                       "unfinished.\n"),
            std::string::npos)
      << r.err;
}

// `qr7430-flash update ... | head`: the reader goes early, and the run goes on to its end.
TEST_F(MeterRun, AClosedOutputNeverCutsTheRun) {
  StartMeter({.sections = "FE"}, {"font.bin", "logo.bin"});
  std::string command;
  for (const std::string& arg : Command("update", {"font.bin", "logo.bin"})) command += "'" + arg + "' ";
  CommandResult r = RunCommand({"bash", "-c", command + "| head -n 3 >/dev/null; exit ${PIPESTATUS[0]}"}, dir.Path());

  EXPECT_EQ(r.status, 0) << "128 + 13: ended by SIGPIPE\n" << r.err;
  EXPECT_TRUE(MeterWentAsPlanned());
}

struct FailureCase {
  const char* name;
  MeterPlan meter;
  std::vector<std::string> args;
  const char* err;  // a part of standard error
  bool started;     // the run was started
  Loader1 loader1 = Loader1::Kept;
  // It ends with the Cancel; not when the worker ended the run itself (a loader that would not
  // do), nor for a lost line, which has nothing to reopen.
  bool cancelled = started;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRun : public MeterRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRun, EndsWithStatusOneAndSaysWhy) {
  const FailureCase& c = GetParam();
  if (std::string(c.name) != "PortThatCannotBeOpened") StartMeter(c.meter);
  if (c.loader1 != Loader1::Kept) std::remove(loader1.c_str());
  if (c.loader1 == Loader1::Folder) std::filesystem::create_directory(loader1);
  CommandResult r = StartedCommand(Command("update", c.args), dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  std::vector<std::string> lines = Split(r.out).lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ready to update program......"), c.started ? 1 : 0) << r.out;
  EXPECT_EQ(!lines.empty() && lines.back() == "Stop updating!!!", c.cancelled) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRun,
    testing::Values(
        FailureCase{"TimeLimit", {.silentAt = "boot"}, {"--timeout", "1", "logo.bin"},
                    "Error: The update did not finish within 1 s.\n", true},
        FailureCase{"PulledCable", {.sections = "F", .hangupIn = 'F'}, {"font.bin"},
                    "Warning: The serial port was lost: ", true, Loader1::Kept, false},
        FailureCase{"MissingLoader", {}, {"logo.bin"}, "Error: Open pgm1 failed!\n", true, Loader1::Missing, false},
        FailureCase{"LoaderThatIsAFolder", {}, {"logo.bin"}, "/Lib/Qr7430C/Pgm_16M.bin: is a directory\n", true,
                    Loader1::Folder, false},
        FailureCase{"PortThatCannotBeOpened", {}, {"logo.bin"}, "Error: Can't open port!\n  /dev/null-meter: ", false},
        FailureCase{"FileThatDoesNotLoad", {}, {"logo.bin", "missing.bin"},
                    "Error: Nothing was sent to the meter: the firmware files did not load cleanly.\n", false},
        FailureCase{"FileCutShort", {}, {"cut.s"},
                    "Line 3 of cut.s is no valid S-record: it is cut short: 16 characters, where its count calls for "
                    "22.\n", false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct CauseCase {
  const char* name;
  MeterPlan meter;
  std::vector<std::string> args;
  const char* signalAfter;  // on standard output; empty: no signal
  const char* id;
  std::vector<std::string> hintParts;  // each somewhere in the hint
  const char* logLine = "";            // a part of a log line the run gave while it waited
  Loader1 loader1 = Loader1::Kept;
  const char* settings = "";           // the settings file, when the case needs one
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class RunCauseOfCommand : public MeterRun, public testing::WithParamInterface<CauseCase> {};

// Every run that does not finish ends with one cause, last on standard error, with its hint.
TEST_P(RunCauseOfCommand, NamesOneCauseWithItsHint) {
  const CauseCase& c = GetParam();
  if (*c.settings) dir.Write("Lib/QR7430.ini", c.settings);
  StartMeter(c.meter);
  if (c.loader1 != Loader1::Kept) std::remove(loader1.c_str());
  StartedCommand flash(Command("update", c.args), dir.Path());
  if (*c.signalAfter) {
    ASSERT_TRUE(flash.WaitForOutput(c.signalAfter, kCommandLimit)) << flash.Out();
    flash.Signal(SIGINT);
  }
  CommandResult r = flash.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  const std::string headline = std::string("\nCause: ");
  const size_t at = ("\n" + r.err).rfind(headline);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string cause = r.err.substr(at);
  EXPECT_NE(cause.find(std::string("(") + c.id + ")"), std::string::npos) << r.err;
  for (const std::string& part : c.hintParts) EXPECT_NE(cause.find(part), std::string::npos) << part << "\n" << r.err;
  size_t causes = 0;
  for (size_t from = 0; (from = r.err.find("Cause: ", from)) != std::string::npos; ++from) ++causes;
  EXPECT_EQ(causes, 1u) << r.err;
  EXPECT_EQ(r.out.find("5.Update finished!!!"), std::string::npos) << "a failed run is never called finished";
  if (*c.logLine) {
    EXPECT_NE(r.out.find(c.logLine), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunCauseOfCommand,
    testing::Values(
        CauseCase{"NoBootRequest", {.silentAt = "boot"}, {"--timeout", "11", "logo.bin"}, "", "no_boot_request",
                  {"38400 bit/s", "16M crystal", "upgrade mode"}, "No boot request yet at 38400 bit/s"},
        CauseCase{"UnreadableAtTheBootRate", {.wrongRate = true}, {"--timeout", "3", "logo.bin"}, "",
                  "unreadable_at_boot_rate", {"38400 bit/s", ": 82", "does not match"},
                  "Bytes that are no boot request came at 38400 bit/s"},
        CauseCase{"LoaderMissing", {}, {"logo.bin"}, "", "loader_missing",
                  {"Pgm_16M.bin is missing from ", "/Lib/Qr7430C", "loader 1 for variant C with the 16M crystal"},
                  "", Loader1::Missing},
        CauseCase{"LineLost", {.sections = "F", .hangupIn = 'F'}, {"font.bin"}, "", "line_lost",
                  {"went away at section F", "pulled or lost power"}},
        CauseCase{"Stopped", {.sections = "F", .silentAt = "S"}, {"font.bin"}, "3.Loading update data....",
                  "stopped", {}},
        CauseCase{"RunTooLong", {.sections = "F", .silentAt = "S"}, {"--timeout", "3", "font.bin"}, "",
                  "run_too_long", {"it was at the end of loader 2 (no request for the parameter block)"}},
        // One stray 'D' on the line is no finish: only after programming began does it count.
        CauseCase{"StrayFinishAfterLoader1", {.strays = {{"Z", 0x44}}}, {"--timeout", "30", "font.bin"}, "",
                  "finished_early", {"finished during loader 1", "not updated"}},
        CauseCase{"StrayFinishAfterTheParameterBlock", {.sections = "FE", .strays = {{"F", 0x44}}},
                  {"--timeout", "30", "font.bin", "logo.bin"}, "", "finished_early",
                  {"while it took its sections, before programming began"}},
        CauseCase{"StrayFinishBetweenSections", {.sections = "FE", .strays = {{"E", 0x44}}},
                  {"--timeout", "30", "font.bin", "logo.bin"}, "", "finished_early", {"before programming began"}},
        // A meter that restarts after loader 1 again and again at 27M: its boot ROM is heard at the
        // run rate, and loader 1 goes out three times at most.
        // The meter's boot ROM asks again 2 s after it fell silent, and gives up waiting for loader
        // 1 after the time-out, which must be longer; an answer it missed starts its next run.
        CauseCase{"BootLoop", {.silentAt = "Z", .crystal = "27M", .runs = 10, .timeoutMs = 2500},
                  {"--timeout", "40", "font.bin"}, "", "meter_restarts",
                  {"asked for loader 1 4 times", "wrong loader for its crystal (27M)"}},
        // A meter that restarts mid-run at 4M asks for loader 1 at 9600 bit/s while the line is at
        // 115200, garbled, every 2.5 s (each boot gives up after its time-out and the next asks 2 s
        // in): bytes the run does not act on keep no run alive.
        CauseCase{"RestartAtAnotherRate",
                  {.sections = "FE", .silentAt = "E", .wrongRate = true, .crystal = "4M", .runs = 40,
                   .timeoutMs = 2500},
                  {"--timeout", "30", "font.bin", "logo.bin"}, "", "silent_meter", {"nothing went either way for 8 s"},
                  "", Loader1::Kept, "[UPDATE]\nsilence=8\n"}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// A stray loader 2 request between sections is no reply there: loader 2 is not sent into the
// running loader 2, and the run finishes with every section right.
TEST_F(MeterRun, AStrayLoader2RequestBetweenSectionsIsNotAnswered) {
  StartMeter({.sections = "FE", .strays = {{"E", 0x5A}}}, {"font.bin", "logo.bin"});
  CommandResult r = StartedCommand(Command("update", {"font.bin", "logo.bin"}), dir.Path()).Wait(kCommandLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(MeterWentAsPlanned());
  EXPECT_EQ(Split(r.out).lines, Concat({"----Include Files:", "font.bin", "logo.bin", "Ready to update program......"},
                                       kRunLines));
}

// A silence limit shorter than the quiet time of a correct run at 4M is refused with a line, and
// the default holds: the slow run finishes.
TEST_F(MeterRun, ASilenceLimitTooShortForACorrectRunIsRefused) {
  dir.Write("Lib/QR7430.ini", "[UPDATE]\nsilence=1\n");
  StartMeter({.sections = "E", .crystal = "4M"}, {"logo.bin"});
  CommandResult r = StartedCommand(Command("update", {"logo.bin"}), dir.Path()).Wait(kCommandLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Split(r.out).lines.front(), "Warning: silence=1 is under 4 s: 30 s used");
  EXPECT_TRUE(MeterWentAsPlanned());
}

// A pulled adapter gives one report and one cause: no Cancel's reopen of a device that is gone.
TEST_F(MeterRun, APulledAdapterGivesOneReportAndOneCause) {
  StartMeter({.sections = "F", .hangupIn = 'F'});
  CommandResult r = StartedCommand(Command("update", {"font.bin"}), dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Can't open port!"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Stop updating!!!"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Warning: The serial port was lost: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Cause: line lost (line_lost)"), std::string::npos) << r.err;
}

// --json: standard output holds the run's events and nothing else, the log goes to standard error.
struct JsonRun {
  std::vector<std::string> words;  // every event but the log lines and percents, in order
  std::vector<std::string> logs;
  std::vector<int> percents;
  const station::JsonValue* result = nullptr;  // the last line's, when it is the result
  std::vector<station::JsonValue> events;
};

JsonRun ReadJsonRun(const std::string& out, const std::string& port) {
  JsonRun run;
  run.events = JsonEventLines(out);
  for (const station::JsonValue& e : run.events) {
    EXPECT_EQ(e.Text("port"), port) << "every line names the port as given";
    const std::string kind = e.Text("event");
    if (kind == "percent")
      run.percents.push_back(static_cast<int>(e.Find("percent")->number));
    else if (kind == "log")
      run.logs.push_back(e.Text("text"));
    else
      run.words.push_back(EventWords(e));
  }
  if (!run.events.empty() && run.events.back().Text("event") == "result") run.result = &run.events.back();
  return run;
}

TEST_F(MeterRun, JsonLinesFollowACleanUpdateEventByEvent) {
  StartMeter({.sections = "FE"}, {"font.bin", "logo.bin"});
  CommandResult r =
      StartedCommand(Command("update", {"--json", "font.bin", "logo.bin"}), dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 0) << r.err;
  JsonRun run = ReadJsonRun(r.out, sim->DevicePath());
  EXPECT_EQ(run.words, (std::vector<std::string>{"start update", "open 115200,N,8,1", "begin 16M", "open 38400,N,8,1",
                                                 "stage loader1", "open 115200,N,8,1", "stage loader2",
                                                 "stage sections", "section F", "section E", "stage programming",
                                                 "open 115200,N,8,1", "result done"}));
  EXPECT_EQ(run.logs, Concat({"----Include Files:", "font.bin", "logo.bin", "Ready to update program......"}, kRunLines));
  ASSERT_FALSE(run.percents.empty());
  EXPECT_EQ(run.percents.front(), 1);
  EXPECT_EQ(run.percents.back(), 100);
  EXPECT_TRUE(std::adjacent_find(run.percents.begin(), run.percents.end(), std::greater_equal<int>()) ==
              run.percents.end())
      << "each percent once, rising";
  ASSERT_NE(run.result, nullptr);
  EXPECT_EQ(run.result->Find("exit")->text, "0");
  EXPECT_EQ(run.result->Find("cause"), nullptr);
  // The terminal's log, on standard error; the bar's percentages are events only.
  EXPECT_NE(r.err.find("4.Programing flash....\n5.Update finished!!!\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Progress"), std::string::npos) << r.err;
  EXPECT_TRUE(MeterWentAsPlanned());
}

struct JsonFailureCase {
  const char* name;
  std::optional<MeterPlan> meter;  // none: no meter, no port
  std::vector<std::string> args;
  std::vector<std::string> words;
  const char* reason;   // a part of the result's reason
  const char* logLine;  // a part of a log line the run gave; "": none looked for
};
void PrintTo(const JsonFailureCase& c, std::ostream* os) { *os << c.name; }

class JsonFailedRun : public MeterRun, public testing::WithParamInterface<JsonFailureCase> {};

// A run that fails ends its lines with the result, which names the cause once the run had begun.
TEST_P(JsonFailedRun, EndsWithAResultThatSaysWhy) {
  const JsonFailureCase& c = GetParam();
  if (c.meter) StartMeter(*c.meter);
  CommandResult r = StartedCommand(Command("update", c.args), dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  JsonRun run = ReadJsonRun(r.out, sim ? sim->DevicePath() : "/dev/null-meter");
  EXPECT_EQ(run.words, c.words);
  ASSERT_NE(run.result, nullptr) << r.out;
  EXPECT_EQ(run.result->Find("exit")->text, "1");
  EXPECT_NE(run.result->Text("reason").find(c.reason), std::string::npos) << r.out;
  if (*c.logLine) {
    EXPECT_TRUE(std::any_of(run.logs.begin(), run.logs.end(),
                            [&](const std::string& line) { return line.find(c.logLine) != std::string::npos; }))
        << r.out;
  }
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << "the reports stay on standard error\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonFailedRun,
    testing::Values(
        JsonFailureCase{"WrongCrystal", MeterPlan{.wrongRate = true}, {"--json", "--timeout", "3", "logo.bin"},
                        {"start update", "open 115200,N,8,1", "begin 16M", "open 38400,N,8,1", "open 115200,N,8,1",
                         "result failed unreadable_at_boot_rate"},
                        "does not match the meter's", "Bytes that are no boot request came at 38400 bit/s"},
        JsonFailureCase{"PortThatCannotBeOpened", std::nullopt, {"--json", "logo.bin"},
                        {"start update", "open 115200,N,8,1 failed", "box Error", "result failed no_such_device"},
                        "/dev/null-meter: no such device: check the cable and the port", ""}),
    [](const testing::TestParamInfo<JsonFailureCase>& info) { return std::string(info.param.name); });

// The events of a trace that a replay must give again: the line's, the worker's, and the cause's id.
// Times, the device's name (a new pseudo-terminal each time) and the front end's own log lines
// are no part of it.
std::vector<std::string> ReplayedEvents(const std::string& path) {
  std::string error;
  std::optional<std::vector<TraceEvent>> trace = ReadTrace(path, error);
  EXPECT_TRUE(trace) << error;
  std::vector<std::string> events;
  for (const TraceEvent& e : trace.value_or(std::vector<TraceEvent>{})) {
    if (e.kind == "log") continue;
    std::string fields = e.fields;
    // A box names the device: the port as given.
    for (size_t at; (at = fields.find(e.port)) != std::string::npos;) fields.replace(at, e.port.size(), "PORT");
    events.push_back(e.kind == "cause" ? "cause " + fields.substr(0, fields.find(' '))
                                       : e.kind + (fields.empty() ? "" : " " + fields));
  }
  return events;
}

// A trace played back by the simulated meter, and the updater run against it.
struct Replayed {
  CommandResult meter;
  CommandResult flash;
};

struct TraceCase {
  const char* name;
  MeterPlan meter;  // the meter the trace was made with
  std::vector<std::string> args;
  int status;
  const char* cause;  // "": the run finished
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TraceReplay : public MeterRun, public testing::WithParamInterface<TraceCase> {
 protected:
  Replayed Replay(const std::string& trace, const std::vector<std::string>& args, const std::string& newTrace) {
    StartedCommand meter(
        {QR_METER_SIM_EXE, "--replay", trace, "--timeout", "20", "--quiet", "--link", dir.File("replayed-meter")});
    EXPECT_TRUE(meter.WaitForOutput("\n", kCommandLimit));
    const std::string device = meter.Out().substr(0, meter.Out().find('\n'));
    std::vector<std::string> argv = {QR7430_FLASH, "update", "--port", device, "--crystal", "16M", "--lib",
                                     dir.File("Lib"), "--trace", newTrace};
    argv.insert(argv.end(), args.begin(), args.end());
    Replayed r;
    r.flash = StartedCommand(argv, dir.Path()).Wait(kCommandLimit);
    r.meter = meter.Wait(kCommandLimit);
    return r;
  }
  // Records the trace of a run against the simulated meter.
  CommandResult Record(const TraceCase& c, const std::string& trace) {
    StartMeter(c.meter);
    std::vector<std::string> args = {"--trace", trace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = StartedCommand(Command("update", args), dir.Path()).Wait(kCommandLimit);
    sim->Stop();
    meterRun.wait();
    return r;
  }
};

// Kept traces, a technician's bug report as a test: each replays through the real programs with
// the same end. QR_RECORD_TRACES=1 makes them again against the simulated meter (the clean run, a
// meter at another crystal, one silent after loader 2, an adapter pulled in a section).
TEST_P(TraceReplay, AKeptTraceReplaysItsRun) {
  const TraceCase& c = GetParam();
  const std::string kept = std::string(QR_TRACE_FIXTURES) + "/" + c.name + ".trace";
  if (std::getenv("QR_RECORD_TRACES")) {
    CommandResult recorded = Record(c, kept);
    ASSERT_EQ(recorded.status, c.status) << recorded.err;
  }
  Replayed r = Replay(kept, c.args, dir.File("again.trace"));

  EXPECT_EQ(r.meter.status, 0) << r.meter.err;
  EXPECT_EQ(r.flash.status, c.status) << r.flash.err;
  if (*c.cause) {
    EXPECT_NE(r.flash.err.find(std::string("(") + c.cause + ")"), std::string::npos) << r.flash.err;
  }
  EXPECT_EQ(ReplayedEvents(dir.File("again.trace")), ReplayedEvents(kept));
}

const TraceCase kCleanRun{"clean_run", {.sections = "FE"}, {"font.bin", "logo.bin"}, 0, ""};
const TraceCase kWrongCrystal{"wrong_crystal", {.wrongRate = true}, {"--timeout", "3", "logo.bin"}, 1,
                              "unreadable_at_boot_rate"};
const TraceCase kSilentAfterLoader2{"silent_after_loader_2", {.sections = "F", .silentAt = "S"},
                                    {"--timeout", "3", "font.bin"}, 1, "run_too_long"};

INSTANTIATE_TEST_SUITE_P(
    Table, TraceReplay,
    testing::Values(kCleanRun, kWrongCrystal, kSilentAfterLoader2,
                    TraceCase{"adapter_pulled", {.sections = "F", .hangupIn = 'F'}, {"font.bin"}, 1, "line_lost"}),
    [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// Record, replay, record again: the same events. Not with a line cut in mid-section: where the
// simulated meter cuts it, the updater's write of a block may have gone whole or in part, and a
// pseudo-terminal replays only the first.
class TraceRoundTrip : public TraceReplay {};


TEST_P(TraceRoundTrip, ARecordedRunReplaysToTheSameEvents) {
  const TraceCase& c = GetParam();
  CommandResult recorded = Record(c, dir.File("first.trace"));
  ASSERT_EQ(recorded.status, c.status) << recorded.err;
  Replayed r = Replay(dir.File("first.trace"), c.args, dir.File("second.trace"));

  EXPECT_EQ(r.meter.status, 0) << r.meter.err;
  EXPECT_EQ(r.flash.status, c.status) << r.flash.err;
  EXPECT_EQ(ReplayedEvents(dir.File("second.trace")), ReplayedEvents(dir.File("first.trace")));
}

INSTANTIATE_TEST_SUITE_P(Table, TraceRoundTrip, testing::Values(kCleanRun, kWrongCrystal, kSilentAfterLoader2),
                         [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// The replay names the first byte the updater sends otherwise than the trace says.
TEST_F(TraceReplay, AReplayReportsTheFirstDifference) {
  ASSERT_EQ(Record(kCleanRun, dir.File("first.trace")).status, 0);
  // Another logo: the updater sends other bytes in the last section.
  dir.Write("logo.bin", Tagged(100, 'E').replace(4, 1, "\x7e"));
  Replayed r = Replay(dir.File("first.trace"), kCleanRun.args, dir.File("second.trace"));

  EXPECT_EQ(r.meter.status, 1);
  EXPECT_NE(r.meter.err.find("the updater sent 0x7E at byte "), std::string::npos) << r.meter.err;
  EXPECT_NE(r.meter.err.find(", the trace says "), std::string::npos) << r.meter.err;
}

// A file that is no trace is refused before the meter serves a line: it names the line.
TEST(MeterSimReplay, AFileThatIsNoTraceIsRefusedWithItsLine) {
  TempDir dir;
  dir.Write("bad.trace", "# qr7430 trace 1\n0.1 1 rx 57\nnot an event\n");
  CommandResult r = RunCommand({QR_METER_SIM_EXE, "--replay", dir.File("bad.trace")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("bad.trace, line 3: no trace event: not an event"), std::string::npos) << r.err;
}

struct RefusedReplay {
  const char* name;
  const char* trace;
  std::vector<std::string> options;
  const char* error;
};
void PrintTo(const RefusedReplay& c, std::ostream* os) { *os << c.name; }

class MeterSimRefusesReplay : public testing::TestWithParam<RefusedReplay> {};

// A trace with nothing to replay would end at once as if all went as planned, or wait for an
// updater it never checks: it is refused before the meter serves a line, naming the line.
TEST_P(MeterSimRefusesReplay, BeforeServingALine) {
  TempDir dir;
  dir.Write("run.trace", GetParam().trace);
  std::vector<std::string> argv = {QR_METER_SIM_EXE, "--replay", dir.File("run.trace")};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  CommandResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("qr7430-meter-sim: " + dir.File("run.trace") + GetParam().error + "\n", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterSimRefusesReplay,
    testing::Values(
        RefusedReplay{"Empty", "", {}, ", line 1: no trace: the file is empty"},
        RefusedReplay{"UnknownEvent", "# qr7430 trace 1\n0.1 1 open 1 115200,N,8,1 ok\n0.2 1 Rx 57\n", {},
                      ", line 3: no event of a trace of version 1: \"Rx\": 0.2 1 Rx 57"},
        RefusedReplay{"NoLineEvent", "# qr7430 trace 1\n0.1 1 status text 1.Loading loader 1...\n", {},
                      ": no event of the line (open, rx, tx, hangup) to replay"},
        RefusedReplay{"AnotherPort", "# qr7430 trace 1\n0.1 1 open 1 115200,N,8,1 ok\n", {"--replay-port", "2"},
                      ": no event of the line (open, rx, tx, hangup) of the port \"2\""}),
    [](const testing::TestParamInfo<RefusedReplay>& info) { return std::string(info.param.name); });

// A trace on a full disk. Not even its header fits: every command that writes one ends before it
// touches a port, as for a trace that cannot be opened.
TEST(TraceOnAFullDisk, NoCommandStartsWithoutItsTrace) {
  TempDir dir;
  dir.Write("logo.bin", Tagged(100, 'E'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "--crystal", "16M", "logo.bin"}, {"erase", "--crystal", "16M"},
        {"send", "reset"}, {"station", "--crystal", "16M", "logo.bin"}}) {
    std::vector<std::string> argv = {QR7430_FLASH, args[0], "--port", "/dev/null-meter", "--trace", "/dev/full"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    CommandResult r = RunCommand(argv, dir.Path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Error: Cannot write the trace /dev/full: No space left on device\n") << args[0];
  }
}

// The disk fills in the middle of a run (a file size limit stands for it): the run goes on to its
// end, and the trace's loss is said once.
TEST_F(MeterRun, ATraceThatFillsTheDiskIsSaidOnceAndTheRunGoesOn) {
  const std::vector<std::string> files = {"font.bin", "logo.bin"};
  StartMeter({.sections = "FE"}, files);
  std::vector<std::string> argv = Command("update", {"--trace", dir.File("run.trace"), "font.bin", "logo.bin"});
  argv.insert(argv.begin(), {"prlimit", "--fsize=3000", "--"});
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(kCommandLimit);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: The trace could not be written: " + dir.File("run.trace") +
                       ": File too large. It ends there; the run goes on without it.\n");
  EXPECT_TRUE(MeterWentAsPlanned());
  std::string error;
  EXPECT_TRUE(ReadTrace(dir.File("run.trace"), error)) << error;
}

struct SendCase {
  const char* word;
  std::vector<std::string> settings;
  char pattern;
  unsigned rate;
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.word; }

class SendToPeer : public testing::TestWithParam<SendCase> {};

TEST_P(SendToPeer, TheBytesLeaveTheLineBeforeTheCommandEnds) {
  const SendCase& c = GetParam();
  PtyPair peer;
  std::vector<std::string> argv = {QR7430_FLASH, "send", "--port", peer.SlavePath()};
  argv.insert(argv.end(), c.settings.begin(), c.settings.end());
  argv.push_back(c.word);
  StartedCommand send(argv);
  std::string got = peer.Receive(16, kCommandLimit);
  CommandResult r = send.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got, std::string(16, c.pattern));
  EXPECT_EQ(peer.ReceiveUntilQuiet(100ms), "") << "nothing more";
  EXPECT_EQ(peer.SlaveRate(), c.rate);
}

INSTANTIATE_TEST_SUITE_P(Words, SendToPeer,
                         testing::Values(SendCase{"reset", {}, '\xFF', 115200},
                                         SendCase{"pcdemo", {"--settings", "9600,N,8,1"}, '\xEE', 9600}),
                         [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.word); });

TEST(SendCommand, APortThatCannotBeOpenedEndsWithStatusOne) {
  CommandResult r = RunCommand({QR7430_FLASH, "send", "--port", "/dev/null-meter", "reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Can't open port!\n  /dev/null-meter: no such device\n", 0), 0u) << r.err;
}

// The line goes after loader 1: the run's reopen fails, and the Cancel's reopen after it fails the
// same way. The user is told once.
TEST(UpdateCommand, APortLostAtTheReopenIsReportedOnce) {
  TempDir dir;
  dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
  dir.Write("Lib/Qr7430C/Pgm_27M.bin", SectionFile(Pattern(300, 1)));
  dir.Write("logo.bin", Tagged(100, 'E'));
  auto meter = std::make_unique<PtyPair>();
  // The adapter's name, gone with it: the freed pseudo-terminal number may be another test's line
  // by the time of the reopen.
  const std::string port = dir.File("ttyMeter");
  std::filesystem::create_symlink(meter->SlavePath(), port);
  StartedCommand flash({QR7430_FLASH, "update", "--port", port, "--crystal", "27M", "--lib", dir.File("Lib"),
                        "logo.bin"},
                       dir.Path());
  ASSERT_TRUE(flash.WaitForOutput("Ready to update program......", kCommandLimit)) << flash.Out();
  // The boot ROM asks until loader 1 comes (a request sent before the reopen at the boot rate is flushed).
  std::string loader1;
  for (int i = 0; i < 100 && loader1.empty(); ++i) {
    meter->Send("W");
    loader1 = meter->Receive(1, 300ms);
  }
  ASSERT_EQ(loader1, "\x18");
  meter->Receive(2048, 5s);
  std::filesystem::remove(port);
  meter.reset();  // the device is gone
  CommandResult r = flash.Wait(kCommandLimit);

  EXPECT_EQ(r.status, 1);
  size_t reports = 0;
  for (size_t at = 0; (at = r.err.find("Can't open port!", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u) << r.err;
}

// Run from a terminal, `--port /dev/tty` names that terminal: it is refused, not made raw and sent to.
TEST(SendCommand, TheProgramsOwnTerminalIsRefused) {
  PtyPair terminal;
  CommandResult r = StartedCommand({QR7430_FLASH, "send", "--port", "/dev/tty", "reset"}, {}, terminal.SlavePath())
                        .Wait(kCommandLimit);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Can't open port!\n  /dev/tty: is this program's own terminal (its controlling "
                        "terminal), not a line to a meter\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(terminal.ReceiveUntilQuiet(100ms), "") << "the pattern went to the terminal";
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* err;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class RunUsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(RunUsageError, EndsWithStatusTwoBeforeAnythingIsDone) {
  std::vector<std::string> argv = {QR7430_FLASH};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  CommandResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(std::string("Error: ") + GetParam().err, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunUsageError,
    testing::Values(
        UsageCase{"NoPort", {"update", "--crystal", "27M", "a.bin"}, "no port"},
        UsageCase{"PortZero", {"update", "--port", "0", "--crystal", "27M", "a.bin"}, "--port takes a port number"},
        UsageCase{"PortPast1024", {"erase", "--port", "1025", "--crystal", "27M"}, "--port takes a port number"},
        UsageCase{"PortName", {"send", "--port", "ttyUSB0", "reset"}, "--port takes a port number"},
        UsageCase{"NoCrystal", {"update", "--port", "1", "a.bin"}, "no crystal"},
        UsageCase{"UnknownCrystal", {"erase", "--port", "1", "--crystal", "12M"}, "--crystal takes 4M, 8M"},
        UsageCase{"NoFiles", {"update", "--port", "1", "--crystal", "27M"}, "no firmware file"},
        UsageCase{"ZeroTimeout", {"update", "--port", "1", "--crystal", "4M", "--timeout", "0", "a.bin"},
                  "--timeout takes a number of seconds"},
        UsageCase{"TextTimeout", {"erase", "--port", "1", "--crystal", "4M", "--timeout", "10s"},
                  "--timeout takes a number of seconds"},
        UsageCase{"EraseWithFiles", {"erase", "--port", "1", "--crystal", "4M", "a.bin"}, "erase takes no files"},
        UsageCase{"SendWithoutWord", {"send", "--port", "1"}, "give one command word"},
        UsageCase{"SendInitflash", {"send", "--port", "1", "initflash"}, "the command word is reset or pcdemo"},
        UsageCase{"SendBadSettings", {"send", "--port", "1", "--settings", "115200,X,8,1", "reset"},
                  "--settings takes a line settings text"},
        UsageCase{"SendLibOption", {"send", "--port", "1", "--lib", "x", "reset"}, "unknown option \"--lib\""}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

class RunHelp : public testing::TestWithParam<const char*> {};

TEST_P(RunHelp, ExplainsTheCommand) {
  CommandResult r = RunCommand({QR7430_FLASH, GetParam(), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(std::string("Usage: qr7430-flash ") + GetParam() + " --port PORT", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("PORT is a port number from 1 to 1024"), std::string::npos);
  EXPECT_NE(r.out.find("Exit status: 0"), std::string::npos);
  EXPECT_NE(RunCommand({QR7430_FLASH, "--help"}).out.find(std::string("  ") + GetParam() + " "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, RunHelp, testing::Values("update", "erase", "send"));

}  // namespace
}  // namespace qr::test
