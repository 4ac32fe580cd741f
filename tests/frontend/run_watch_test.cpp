// The run as every front end follows it: its stage from the worker's log lines, what is under way
// in words, and the silence rule, which waits for the meter's first request.

#include <gtest/gtest.h>

#include "frontend/run_watch.h"
#include "platform/messages.h"
#include "support/scripted_port.h"

namespace qr {
namespace {

using namespace std::chrono_literals;

// A line that marks no stage gives nullopt, even the numbered fifth one, so a number in front is
// not enough.
TEST(RunStages, TheWorkersNumberedLinesMarkThem) {
  EXPECT_EQ(StageOfLogLine("1.Loading loader 1..."), RunStage::Loader1);
  EXPECT_EQ(StageOfLogLine("2.Loading loader 2...."), RunStage::Loader2);
  EXPECT_EQ(StageOfLogLine("3.Loading update data...."), RunStage::Sections);
  EXPECT_EQ(StageOfLogLine("4.Programing flash...."), RunStage::Programming);
  EXPECT_EQ(StageOfLogLine("5.Update finished!!!"), std::nullopt);
  EXPECT_EQ(StageOfLogLine("Ready to update program......"), std::nullopt);
  // The letter matters within the section stage: S has a word of its own, while B is shown as a
  // letter.
  EXPECT_EQ(StageName(RunStage::Sections, 'S'), "parameters");
  EXPECT_EQ(StageName(RunStage::Sections, 'B'), "section B");
}

class Watch : public testing::Test {
 protected:
  Watch() {
    auto inner = std::make_unique<test::ScriptedPort>();
    meter = inner.get();
    port = std::make_unique<WatchedPort>(std::move(inner));
    watch.Attach(port.get());
  }
  // The meter's one-byte reply, read by the worker.
  void Reply(char c) {
    meter->Arrive(std::string(1, c));
    uint8_t byte = 0;
    port->Read(&byte, 1, 0);
  }
  void Log(const std::string& text) { watch.TakeStatus(STATUS_TEXT, 0, text); }
  SteadyClock::time_point Later(std::chrono::milliseconds after) { return port->LastActivity() + after; }

  test::ScriptedPort* meter = nullptr;
  std::unique_ptr<WatchedPort> port;
  RunWatch watch;
};

TEST_F(Watch, TheSilenceRuleAppliesOnceTheMeterHasAskedForLoaderOne) {
  watch.SetSilenceLimit(2s);
  watch.Begin();
  // Waiting for a meter to be switched on is no silence, however long.
  EXPECT_FALSE(watch.SilenceBroken(Later(1h)));
  Log("1.Loading loader 1...");
  // The limit itself is still allowed: 2000 ms passes and 2001 ms breaks the rule.
  EXPECT_FALSE(watch.SilenceBroken(Later(2s)));
  EXPECT_TRUE(watch.SilenceBroken(Later(2001ms)));
  // A new run waits again.
  watch.Begin();
  // Begin forgets that the meter had asked, though the limit set earlier is kept.
  EXPECT_FALSE(watch.SilenceBroken(Later(1h)));
}

TEST(SilenceTexts, SayHowLong) {
  EXPECT_EQ(SilenceReason(30s), "The meter sent nothing and took nothing for 30 s: it stopped answering.");
  // A fraction is shown only when there is one: 2500 ms reads "2.5 s", but 30 s has no ".0".
  EXPECT_EQ(SilenceReason(2500ms), "The meter sent nothing and took nothing for 2.5 s: it stopped answering.");
}

}  // namespace
}  // namespace qr
