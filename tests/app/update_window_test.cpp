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
  // The meter goes on with the next section letter; outside a run that is received text, and the
  // run never finishes.
  sim->Stop();
  ASSERT_TRUE(meterRuns.wait_for(10s) == std::future_status::ready);
  EXPECT_FALSE(meterRuns.get());
  ServeUntil([] { return false; }, 300ms);
  EXPECT_FALSE(Logged("5.Update finished!!!"));
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
}

}  // namespace
}  // namespace qr::test
