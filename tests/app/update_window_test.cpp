// Whole runs in the window against the simulated meter, over a pseudo-terminal with real pauses:
// the firmware chosen, Update pressed, the log and the bar moving, the caption back to Update.

#include "app/meter_window.h"
#include "controls/banded_progress_bar.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

using UpdateInWindow = MeterWindowTest;


TEST_F(UpdateInWindow, RunsAWholeUpdateWithTheLogAndTheBarMoving) {
  StartMeter();
  ChooseAndUpdate();
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  auto* bar = Control<CBandedProgressBar>(IDC_PROGRESS);
  std::vector<int> positions;
  ASSERT_TRUE(ServeUntil(
      [&] {
        if (positions.empty() || positions.back() != bar->Pos()) positions.push_back(bar->Pos());
        return Button(IDC_UPDATE)->text() == "&Update";
      },
      60s));
  ASSERT_TRUE(meterRuns.wait_for(10s) == std::future_status::ready && meterRuns.get());
  for (const std::string& p : sim->Problems()) ADD_FAILURE() << "meter: " << p;

  const std::vector<std::string> log = Log();
  const std::vector<std::string> run = {"Ready to update program......", "1.Loading loader 1...",
                                        "2.Loading loader 2....",        "3.Loading update data....",
                                        "4.Programing flash....",        "5.Update finished!!!"};
  ASSERT_GE(log.size(), run.size());
  EXPECT_EQ(std::vector<std::string>(log.end() - run.size(), log.end()), run);
  EXPECT_TRUE(dialogs.boxes.empty());
  // The bar rose through the sections and the programming to 100, and went back to 0 at the end.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1)) << testing::PrintToString(positions);
  EXPECT_EQ(positions.end()[-2], 100);
  EXPECT_EQ(bar->Pos(), 0);
  EXPECT_EQ(app.g_bUpdating, 0u);
}

TEST_F(UpdateInWindow, CancelInMidRunGivesTheLineBackToTheUser) {
  StartMeter();
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Logged("3.Loading update data...."); }, 30s));
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(Log().back(), "Stop updating!!!");
  EXPECT_TRUE(dialogs.boxes.empty());
  // The meter goes on with the next section letter; outside a run that is received text, and the
  // run never finishes.
  sim->Stop();
  ASSERT_TRUE(meterRuns.wait_for(10s) == std::future_status::ready);
  EXPECT_FALSE(meterRuns.get());
  ServeUntil([] { return false; }, 300ms);
  EXPECT_FALSE(Logged("5.Update finished!!!"));
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
}

// A meter at another crystal: the window logs what came while the run waits; the user's Cancel
// then ends in "Stop updating!!!" alone, with no box, and the trace holds the run with its cause.
TEST_F(UpdateInWindow, CancelAfterUnreadableBytesEndsInTheStopAloneAndTheTraceKeepsTheCause) {
  // A meter whose crystal is not the window's talks at another boot rate.
  StartMeter([](sim::MeterSimOptions& opt) {
    opt.crystal = "4M";
    opt.wrongRate = true;
  });
  std::string error;
  std::unique_ptr<TraceFile> trace = TraceFile::Create(dir.File("window.trace"), "test", error);
  ASSERT_TRUE(trace) << error;
  ChooseAndUpdate(trace.get());
  ASSERT_TRUE(ServeUntil([&] { return Logged(kUnreadableRow); }, 30s)) << testing::PrintToString(Log());
  Click(IDC_UPDATE);

  EXPECT_EQ(Log().back(), "Stop updating!!!") << testing::PrintToString(Log());
  EXPECT_TRUE(dialogs.boxes.empty());
  sim->Stop();
  dlg.reset();
  trace.reset();
  std::optional<std::vector<TraceEvent>> events = ReadTrace(dir.File("window.trace"), error);
  ASSERT_TRUE(events) << error;
  bool causeTraced = false;
  for (const TraceEvent& e : *events) causeTraced |= e.kind == "cause" && e.fields.starts_with("unreadable_at_boot_rate ");
  EXPECT_TRUE(causeTraced);
}

// A meter that never asks: after 10 s the log says so, and the run goes on waiting; the user's
// Cancel then ends in "Stop updating!!!" alone, with no box.
TEST_F(UpdateInWindow, AMeterThatNeverAsksIsNamedAfterTenSeconds) {
  StartMeter([](sim::MeterSimOptions& opt) { opt.silentAt = "boot"; });
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Logged(kNoBootRequestRow); }, 30s)) << testing::PrintToString(Log());
  // One row that fits the log; the whole hint is its tooltip.
  auto* list = Control<QListWidget>(IDC_LOG);
  EXPECT_EQ(list->item(list->count() - 1)->toolTip().toStdString(),
            "No boot request yet at 115200 bit/s, the boot rate of the 27M crystal: switch the meter on in upgrade "
            "mode, and check that " + sim->DevicePath() + " is its port.");
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel") << "not an error: the run goes on";
  EXPECT_TRUE(dialogs.boxes.empty());
  Click(IDC_UPDATE);

  EXPECT_EQ(Log().back(), "Stop updating!!!") << testing::PrintToString(Log());
  EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text;
}

// A missing loader has its own box, and the run ends there: its cause is named in the log only.
TEST_F(UpdateInWindow, AMissingLoaderIsNamedWithItsFolderVariantAndCrystal) {
  StartMeter();
  std::remove(dir.File("Lib/Qr7430C/Pgm_27M.bin").c_str());
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));

  // The cause is named on a row of its own, the whole of it in the row's tooltip.
  EXPECT_EQ(Log().back(), "Cause: loader missing") << testing::PrintToString(Log());
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_NE(dlg->Notes().back().find("Cause: loader missing (loader_missing). The loader file Pgm_27M.bin is missing "
                                     "from " + dir.File("Lib/Qr7430C") + ": it is loader 1 for variant C with the 27M "
                                     "crystal"),
            std::string::npos)
      << dlg->Notes().back();
  ASSERT_EQ(dialogs.boxes.size(), 1u) << "the worker's own box, and no second";
  EXPECT_EQ(dialogs.boxes[0].text.rfind("Open pgm1 failed!", 0), 0u);
}

// Loader 2 is missing: the run has made its first percent when the worker's box comes, and ends
// there: its cause on a row of its own, and the bar back at 0.
TEST_F(UpdateInWindow, AFailedRunNamesItsCauseAndLeavesTheBarAtZero) {
  StartMeter([](sim::MeterSimOptions& opt) { opt.timeoutMs = 5000; });
  std::remove(dir.File("Lib/Qr7430C/Pgm_7430C.bin").c_str());
  ChooseAndUpdate();
  auto* bar = Control<CBandedProgressBar>(IDC_PROGRESS);
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text.rfind("Open pgm2 failed!", 0), 0u) << dialogs.boxes[0].text;
  EXPECT_EQ(Log().back(), "Cause: loader missing") << testing::PrintToString(Log());
  EXPECT_EQ(bar->Pos(), 0);
  sim->Stop();
}

}  // namespace
}  // namespace qr::test
