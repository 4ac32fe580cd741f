// One scenario, one end: the same meter, the same faults, played to the window, to
// `qr7430-flash update` and to a station port, each against its own simulated meter over a
// pseudo-terminal. All three must end the run the same way, with the same cause id in their
// traces (the window's own Cancel shows no cause, so the traces are what is compared).

#include <csignal>
#include <future>

#include "app/meter_window.h"
#include "frontend/run_trace.h"
#include "support/run_command.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndLimit = 60s;

// How the user takes part: not at all, Cancel (Ctrl-C; a station's second one) once loader 2 is
// under way, or a port whose device is not there.
enum class Act { None, Cancel, AbsentLine };

struct EndCase {
  const char* name;
  std::function<void(sim::MeterSimOptions&)> meter;
  Act act = Act::None;
  const char* end = "";   // EndOfTrace's words
  bool station = true;    // a station port waits for its line instead: no run, no cause
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// How a trace's run ended: its cause id, or "finished" when it has none; ", cancelled" when the
// line was opened again after the cause (the Cancel's reopen), which no run the worker ended has.
std::string EndOfTrace(const std::string& path) {
  std::string error;
  const std::optional<std::vector<TraceEvent>> events = ReadTrace(path, error);
  if (!events) return "unreadable trace: " + error;
  std::string end = "finished";
  bool reopened = false;
  for (const TraceEvent& e : *events) {
    if (e.kind == "cause") {
      end = e.fields.substr(0, e.fields.find(' '));
      reopened = false;
    }
    reopened |= e.kind == "open" && end != "finished";
  }
  return reopened ? end + ", cancelled" : end;
}

bool IsFinished(const EndCase& c) { return std::string(c.end) == "finished"; }

class OneRunEnd : public MeterWindowTest, public testing::WithParamInterface<EndCase> {
 protected:
  // A meter of its own for a command, with the options the window's meter had.
  std::string StartCommandMeter() {
    commandSim = std::make_unique<sim::MeterSim>(options);
    commandRuns = std::async(std::launch::async, [this] { return commandSim->Run(); });
    return GetParam().act == Act::AbsentLine ? dir.File("absent") : commandSim->DevicePath();
  }
  void EndCommandMeter() {
    if (commandSim) commandSim->Stop();
    if (commandRuns.valid()) commandRuns.wait();
    commandSim.reset();
  }
  ~OneRunEnd() override { EndCommandMeter(); }

  sim::MeterSimOptions options;
  std::unique_ptr<sim::MeterSim> commandSim;
  std::future<bool> commandRuns;
};

TEST_P(OneRunEnd, IsTheSameInTheWindowInUpdateAndAtAStationPort) {
  const EndCase& c = GetParam();
  // The silence rule at its shortest; off where the user is to cancel a meter that waits.
  const std::string silence = c.act == Act::Cancel ? "0" : "4";
  StartMeter(
      [&](sim::MeterSimOptions& opt) {
        if (c.meter) c.meter(opt);
        options = opt;
      },
      "[UPDATE]\nsilence=" + silence + "\n");
  if (c.act == Act::AbsentLine)
    dir.Write("Lib/QR7430.ini", "[PLANT]\nXTLO=4\n[DEVICES]\ncom1=" + dir.File("absent") + "\n");

  // The window.
  std::string error;
  std::unique_ptr<TraceFile> trace = TraceFile::Create(dir.File("window.trace"), "test", error);
  ASSERT_TRUE(trace) << error;
  ChooseAndUpdate(trace.get());
  if (c.act == Act::Cancel) {
    ASSERT_TRUE(ServeUntil([&] { return Logged("2.Loading loader 2...."); }, kEndLimit))
        << testing::PrintToString(Log());
    Click(IDC_UPDATE);
  }
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, kEndLimit))
      << testing::PrintToString(Log());
  EXPECT_EQ(Logged("5.Update finished!!!"), IsFinished(c)) << testing::PrintToString(Log());
  SwitchMeterOn();
  EndMeterRuns(sim.get(), meterRuns, false);
  dlg.reset();
  trace.reset();
  EXPECT_EQ(EndOfTrace(dir.File("window.trace")), c.end) << "window";

  // qr7430-flash update.
  {
    StartedCommand update({QR7430_FLASH, "update", "--port", StartCommandMeter(), "--crystal", "27M", "--lib",
                           dir.File("Lib"), "--trace", dir.File("update.trace"), files[0], files[1]},
                          dir.Path());
    if (c.act == Act::Cancel) {
      ASSERT_TRUE(update.WaitForOutput("2.Loading loader 2....", kEndLimit)) << update.Out();
      update.Signal(SIGINT);
    }
    const CommandResult r = update.Wait(kEndLimit);
    // A line cut right after 'D' may come before the reopen that ends the run (status 1: the
    // reopen failed) or after it (status 0): the meter was updated either way.
    const bool cutAfterTheEnd = IsFinished(c) && !options.cutAt.empty();
    if (!cutAfterTheEnd)
      EXPECT_EQ(r.status == 0, IsFinished(c) && c.act == Act::None && options.cutAt.empty()) << r.out << r.err;
    else
      EXPECT_NE(r.out.find("5.Update finished!!!"), std::string::npos) << r.out << r.err;
    EndCommandMeter();
    EXPECT_EQ(EndOfTrace(dir.File("update.trace")), c.end) << "update\n" << r.out << r.err;
  }

  // A station port, for one meter.
  if (!c.station) return;
  {
    StartedCommand station({QR7430_FLASH, "station", "--port", StartCommandMeter(), "--crystal", "27M", "--count",
                            "1", "--silence", silence, "--lib", dir.File("Lib"), "--trace",
                            dir.File("station.trace"), files[0], files[1]},
                           dir.Path());
    if (c.act == Act::Cancel) {
      ASSERT_TRUE(station.WaitForOutput("loader 2", kEndLimit)) << station.Out();
      station.Signal(SIGINT);
      ASSERT_TRUE(station.WaitForOutput("Stopping on SIGINT", kEndLimit)) << station.Out();
      station.Signal(SIGINT);
    }
    const CommandResult r = station.Wait(kEndLimit);
    EXPECT_NE(r.out.find(IsFinished(c) ? "Meters: 1 done, 0 failed." : "Meters: 0 done, 1 failed."),
              std::string::npos)
        << r.out << r.err;
    EndCommandMeter();
    EXPECT_EQ(EndOfTrace(dir.File("station.trace")), c.end) << "station\n" << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneRunEnd,
    testing::Values(
        // The line goes where the meter would ask for the next step.
        EndCase{"LineLostInLoader1", [](sim::MeterSimOptions& o) { o.cutAt = "Z"; }, Act::None, "line_lost"},
        EndCase{"LineLostInLoader2", [](sim::MeterSimOptions& o) { o.cutAt = "S"; }, Act::None, "line_lost"},
        EndCase{"LineLostInASection", [](sim::MeterSimOptions& o) { o.hangupIn = 'F'; }, Act::None, "line_lost"},
        EndCase{"LineLostInProgramming", [](sim::MeterSimOptions& o) { o.cutAt = "5"; }, Act::None, "line_lost"},
        EndCase{"SilentInASection", [](sim::MeterSimOptions& o) { o.silentAt = "E"; }, Act::None,
                "silent_meter, cancelled"},
        EndCase{"SilentInProgramming", [](sim::MeterSimOptions& o) { o.silentAt = "3"; }, Act::None,
                "silent_meter, cancelled"},
        EndCase{"RefusedOpenAtTheStart", {}, Act::AbsentLine, "no_such_device", false},
        EndCase{"Cancel", [](sim::MeterSimOptions& o) { o.silentAt = "S"; }, Act::Cancel, "stopped, cancelled"},
        EndCase{"FinishedThenTheLineCloses", [](sim::MeterSimOptions& o) { o.cutAt = "after D"; }, Act::None,
                "finished"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::test
