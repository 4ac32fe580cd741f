// The run as every front end follows it: its stage from the worker's log lines and the meter's
// replies, the silence rule, which waits for the meter's first request, and the run limit.

#include <gtest/gtest.h>

#include "frontend/run_follower.h"
#include "platform/messages.h"
#include "support/recording_window.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

using namespace std::chrono_literals;

class Follower : public testing::Test {
 protected:
  Follower() {
    auto inner = std::make_unique<test::ScriptedPort>();
    meter = inner.get();
    port = follower.TapPort(std::move(inner));
    window = &follower.TapWindow(recorder);
    follower.Attach(app);
  }
  // A run begins; the worker reopens the line at the boot rate.
  void Begin(std::chrono::milliseconds runLimit = {}) {
    follower.Begin(1, "27M", runLimit);
    port->Open(1, "115200,N,8,1");
  }
  // The meter's one-byte reply, read by the worker.
  void Reply(char c) {
    meter->Arrive(std::string(1, c));
    uint8_t byte = 0;
    port->Read(&byte, 1, 0);
  }
  void Log(const std::string& text) { window->PostMessage(WM_WORKER_STATUS, STATUS_TEXT, 0, text); }
  SteadyClock::time_point Later(std::chrono::milliseconds after) { return follower.LastActivity() + after; }

  SharedState app;
  test::RecordingWindow recorder;
  RunFollower follower{nullptr, "port 1"};
  test::ScriptedPort* meter = nullptr;
  std::unique_ptr<ISerialPort> port;
  IMainWindow* window = nullptr;
};

TEST_F(Follower, TheWorkersNumberedLinesMarkTheStageAndTheMetersLetterItsSection) {
  EXPECT_EQ(StageOfLogLine("1.Loading loader 1..."), RunStage::Loader1);
  EXPECT_EQ(StageOfLogLine("2.Loading loader 2...."), RunStage::Loader2);
  EXPECT_EQ(StageOfLogLine("3.Loading update data...."), RunStage::Sections);
  EXPECT_EQ(StageOfLogLine("4.Programing flash...."), RunStage::Programming);
  EXPECT_EQ(StageOfLogLine("5.Update finished!!!"), std::nullopt);
  EXPECT_EQ(StageOfLogLine("Ready to update program......"), std::nullopt);
  Begin();
  EXPECT_EQ(follower.StageName(), "waiting");
  Log("3.Loading update data....");
  Reply('S');
  EXPECT_EQ(follower.StageName(), "parameters");
  Reply('B');
  EXPECT_EQ(follower.StageName(), "section B");
}

TEST_F(Follower, TheSilenceRuleAppliesOnceTheMeterHasAskedForLoaderOne) {
  follower.SetSilenceLimit(2s);
  Begin();
  // Waiting for a meter to be switched on is no silence, however long.
  EXPECT_FALSE(follower.SilenceBroken(Later(1h)));
  Log("1.Loading loader 1...");
  EXPECT_FALSE(follower.SilenceBroken(Later(2s)));
  EXPECT_TRUE(follower.SilenceBroken(Later(2001ms)));
  // A new run waits again.
  Begin();
  EXPECT_FALSE(follower.SilenceBroken(Later(1h)));
}

// A meter that restarts mid-run at a crystal whose boot rate is not 115200 asks for loader 1 again
// and again, garbled: bytes the run does not act on. They must not keep the run alive.
TEST_F(Follower, OnlyTheUpdatersBytesAndTheRepliesItActsOnKeepARunAlive) {
  follower.SetSilenceLimit(4s);
  Begin();
  Log("1.Loading loader 1...");
  const SteadyClock::time_point quietSince = follower.LastActivity();
  Reply('\x80');
  EXPECT_TRUE(follower.SilenceBroken(quietSince + 4001ms)) << "a byte the run ignored";
  app.NoteRunHeard();
  EXPECT_FALSE(follower.SilenceBroken(app.RunHeard() + 4s)) << "a reply the worker acted on";
  uint8_t block[8] = {};
  port->Write(block, sizeof block);
  const SteadyClock::time_point sent = follower.LastActivity();
  EXPECT_FALSE(follower.SilenceBroken(sent + 4s)) << "a block the updater sent";
  EXPECT_TRUE(follower.SilenceBroken(sent + 4001ms));
}

TEST_F(Follower, ALimitOfZeroSwitchesTheSilenceRuleOff) {
  follower.SetSilenceLimit(0s);
  Begin();
  Log("1.Loading loader 1...");
  EXPECT_FALSE(follower.SilenceBroken(Later(24h)));
}

TEST_F(Follower, TheRunLimitCountsFromTheBootRequest) {
  Begin(10s);
  EXPECT_FALSE(follower.RunTooLong(SteadyClock::now() + 1h)) << "waiting for the meter takes as long as it takes";
  Log("1.Loading loader 1...");
  const SteadyClock::time_point boot = SteadyClock::now();
  Log("2.Loading loader 2....");
  EXPECT_FALSE(follower.RunTooLong(boot + 9s));
  EXPECT_TRUE(follower.RunTooLong(boot + 11s));
  EXPECT_EQ(follower.Stuck(boot + 11s), RunOutcome::TooLong);
  Begin();
  Log("1.Loading loader 1...");
  EXPECT_FALSE(follower.RunTooLong(SteadyClock::now() + 24h)) << "no limit";
}

TEST(SilenceSetting, IsZeroOrAtLeastTheLongestQuietTimeOfACorrectRun) {
  test::TempDir dir;
  struct Case {
    const char* value;
    std::chrono::milliseconds limit;
    const char* problem;
  } cases[] = {
      {nullptr, 30s, ""},
      {"0", 0s, ""},
      {"4", 4s, ""},
      {"45", 45s, ""},
      {"86400", 86400s, ""},
      {"1", 30s, "silence=1 is under 4 s: 30 s used"},
      {"3", 30s, "silence=3 is under 4 s: 30 s used"},
      {"86401", 30s, "silence=86401 is no limit: 30 s used"},
      {"-5", 30s, "silence=-5 is no limit: 30 s used"},
      {"2.5", 30s, "silence=2.5 is no limit: 30 s used"},
      {"soon please", 30s, "silence=soon p is no limit: 30 s used"},
  };
  for (const Case& c : cases) {
    const std::string file =
        dir.Write("QR7430.ini", c.value ? std::string("[UPDATE]\nsilence=") + c.value + "\n" : std::string("[COM]\n"));
    const SilenceSetting setting = SilenceSettingOf(file);
    EXPECT_EQ(setting.limit, c.limit) << (c.value ? c.value : "missing");
    EXPECT_EQ(setting.problem, c.problem) << (c.value ? c.value : "missing");
    EXPECT_LE(setting.problem.size(), 39u) << "one row of the window's log";
  }
}

TEST(RunLimit, IsTheSameRuleForEveryFrontEndAndLongerAtSlowerBootRates) {
  EXPECT_GT(DefaultRunLimit(0), DefaultRunLimit(4));
  EXPECT_GT(DefaultRunLimit(4), 5min) << "the largest image at 115200 bit/s with its pauses";
  EXPECT_LT(DefaultRunLimit(0), 30min);
}

TEST(SilenceTexts, SayHowLong) {
  EXPECT_EQ(SilenceReason(30s), "The meter sent nothing and took nothing for 30 s: it stopped answering.");
  EXPECT_EQ(SilenceReason(2500ms), "The meter sent nothing and took nothing for 2.5 s: it stopped answering.");
}

}  // namespace
}  // namespace qr
