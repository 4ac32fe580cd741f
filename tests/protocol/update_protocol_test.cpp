// The start of a run and the meter's replies, one at a time.

#include "worker/protocol.h"

#include "protocol/worker_fixture.h"

namespace qr::test {
namespace {

struct BootCase {
  uintptr_t crystal;
  const char* settings;
};
std::string CaseName(const BootCase& c) { return "Crystal" + std::to_string(c.crystal); }
void PrintTo(const BootCase& c, std::ostream* os) { *os << CaseName(c) << " " << c.settings; }

class BootRate : public WorkerOnScriptedPort, public testing::WithParamInterface<BootCase> {};

TEST_P(BootRate, UpdateReopensThePortAtTheBootRateAndThenOnlyListens) {
  Post(WM_OPEN_PORT, 0, 1, "4800,E,7,1");
  TakeEvents();
  StartUpdate(GetParam().crystal);
  EXPECT_EQ(TakeEvents(), (Events{"close", std::string("open 1 ") + GetParam().settings}));
  EXPECT_TRUE(port->Writes().empty());
  EXPECT_EQ(window.CountOf(WM_WORKER_STATUS), 1u) << "only the port lamp of the user's own open";
}

INSTANTIATE_TEST_SUITE_P(EveryCrystal, BootRate,
                         testing::Values(BootCase{0, "9600,N,8,1"}, BootCase{1, "19200,N,8,1"},
                                         BootCase{2, "57600,N,8,1"}, BootCase{3, "38400,N,8,1"},
                                         BootCase{4, "115200,N,8,1"}),
                         [](const testing::TestParamInfo<BootCase>& info) { return CaseName(info.param); });

TEST_F(WorkerOnScriptedPort, ACrystalIndexOutsideTheTableAsksForACrystalAndLeavesThePortAsItIs) {
  Post(WM_OPEN_PORT, 0, 1, "9600,N,8,1");
  TakeEvents();
  for (uintptr_t crystal : {uintptr_t{5}, ~uintptr_t{0}}) StartUpdate(crystal);
  EXPECT_EQ(TakeEvents(), (Events{"box Warning: No crystal is chosen.", "box Warning: No crystal is chosen."}));
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->Rate(), 9600u);
  EXPECT_EQ(window.Boxes()[0].icon, BoxIcon::Warning);
}

TEST_F(WorkerOnScriptedPort, APortThatCannotBeReopenedLeavesTheRunAsItIs) {
  port->FailOpen(1);
  StartUpdate(2);
  EXPECT_EQ(TakeEvents(), (Events{"open 1 57600,N,8,1", "box Error: Can't open port!"}));
  EXPECT_EQ(app.g_bUpdating.load(), 1u) << "the window still shows Cancel";
}

// Each programming step posts 60 + step * 40 / 16; only the first of a run shows the line.
TEST_F(WorkerOnScriptedPort, FlashProgressBytesGiveTheirPositions) {
  ReachStep(RunStep::ParamsSent);
  const uintptr_t positions[16] = {62, 65, 67, 70, 72, 75, 77, 80, 82, 85, 87, 90, 92, 95, 97, 100};
  Events expected = {"text 4.Programing flash...."};
  for (int step = 1; step <= 16; ++step) {
    Reply(std::string(1, static_cast<char>(step)));
    expected.push_back("progress " + std::to_string(positions[step - 1]));
    EXPECT_EQ(app.g_comBuffer.First(), 0) << "each acted-on reply is cleared";
  }
  EXPECT_EQ(TakeEvents(), expected);
}

class IgnoredReply : public WorkerOnScriptedPort, public testing::WithParamInterface<std::string> {};

// Unknown bytes, and several bytes in one read whatever they are, are no reply: nothing happens
// and the exchange buffer keeps them.
TEST_P(IgnoredReply, DoesNothing) {
  StartUpdate(4);
  TakeEvents();
  const std::string& bytes = GetParam();
  Reply(bytes);
  EXPECT_TRUE(TakeEvents().empty());
  std::vector<uint8_t> held = app.g_comBuffer.Copy(bytes.size());
  EXPECT_EQ(std::string(held.begin(), held.end()), bytes);
  EXPECT_EQ(app.g_bUpdating.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, IgnoredReply,
                         testing::Values(std::string(1, '\0'), std::string(1, '\x11'), std::string("x"),
                                         std::string("w"), std::string("CF"), std::string("\x01\x02"),
                                         std::string("DD")));

TEST_F(WorkerOnScriptedPort, DoneEndsTheRunAtTheRunRateAndLaterBytesAreReceivedText) {
  window.SetCrystalText("8M");
  ReachStep(RunStep::Programming, 1);
  Reply("D");
  EXPECT_EQ(TakeEvents(),
            (Events{"text 5.Update finished!!!", "close", "open 1 115200,N,8,1", "done"}));
  EXPECT_EQ(app.g_bUpdating.load(), 0u);

  Reply("D");
  EXPECT_EQ(TakeEvents(), (Events{"rx 1", "pause 20"}));
  EXPECT_EQ(window.ReceivedText(), "D");
}

TEST_F(WorkerOnScriptedPort, EachRunShowsTheProgrammingLineOnceUnlessACancelledRunShowedIt) {
  auto programmingLines = [&] {
    Events all = TakeEvents();
    return std::count(all.begin(), all.end(), "text 4.Programing flash....");
  };
  for (int run = 0; run < 2; ++run) {
    ReachStep(RunStep::ParamsSent);
    Reply("\x01");
    Reply("\x02");
    Reply("D");
    EXPECT_EQ(programmingLines(), 1) << "run " << run;
  }
  ReachStep(RunStep::ParamsSent);
  Reply("\x01");
  EXPECT_EQ(programmingLines(), 1);
  // Cancel, as the window does it: the flag first, then the user's own line settings.
  app.g_bUpdating = 0;
  Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
  ReachStep(RunStep::ParamsSent);
  Reply("\x01");
  EXPECT_EQ(programmingLines(), 0);
}

// What a reply does depends on how far the run has come: a reply that a correct meter sends at
// that step is answered, a stray byte or an earlier run's meter is not, and a meter that claims a
// finish it did not make, or restarts once loader 2 runs, fails the run.
enum class Outcome { Act, Ignore, Fail };
struct StepCase {
  RunStep step;
  const char* name;
  // For the replies W V Z S C A 0x05 D: what the run does.
  std::vector<Outcome> outcomes;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ReplyAtStep : public WorkerOnScriptedPort, public testing::WithParamInterface<StepCase> {};

TEST_P(ReplyAtStep, IsAnsweredIgnoredOrFailsTheRun) {
  const std::string replies = "WVZSCA\x05" "D";
  const StepCase& c = GetParam();
  ASSERT_EQ(c.outcomes.size(), replies.size());
  CFlashImage& im = worker->Image();
  im.m_dwCodeLen = 100;
  im.m_dwFlashMapLen = 100;
  for (const char* loader : {"Qr7430C/Pgm_27M.bin", "Qr7430M/Pgm_27M.bin", "Qr7430C/Pgm_7430C.bin",
                             "Qr7430M/Pgm_7430M.bin"})
    WriteSectionFile(loader, "loader");
  for (size_t i = 0; i < replies.size(); ++i) {
    const char reply = replies[i];
    SCOPED_TRACE(testing::Message() << "reply 0x" << std::hex << int(reply));
    ReachStep(c.step);
    Reply(std::string(1, reply));
    const Events events = TakeEvents();
    const bool failed = !events.empty() && events.back().starts_with("failed ");
    switch (c.outcomes[i]) {
      case Outcome::Act:
        EXPECT_FALSE(events.empty());
        EXPECT_FALSE(failed) << testing::PrintToString(events);
        break;
      case Outcome::Ignore:
        EXPECT_TRUE(events.empty()) << testing::PrintToString(events);
        EXPECT_TRUE(WritesSinceStep().empty());
        EXPECT_EQ(app.g_bUpdating.load(), 1u) << "the run goes on";
        break;
      case Outcome::Fail:
        EXPECT_TRUE(failed) << testing::PrintToString(events);
        EXPECT_TRUE(WritesSinceStep().empty()) << "nothing goes to a meter that failed";
        EXPECT_EQ(app.g_bUpdating.load(), 0u);
        EXPECT_EQ(port->Rate(), 115200u) << "back at the run rate, as after the meter's end";
        break;
    }
    // The next case starts from a clean line.
    app.g_bUpdating = 0;
  }
}

constexpr Outcome A = Outcome::Act, I = Outcome::Ignore, F = Outcome::Fail;
INSTANTIATE_TEST_SUITE_P(
    EveryStep, ReplyAtStep,
    testing::Values(
        //                                    W  V  Z  S  C  A  5  D
        StepCase{RunStep::AwaitingBoot, "AwaitingBoot", {A, A, I, I, I, I, I, I}},
        StepCase{RunStep::Loader1Sent, "Loader1Sent", {A, A, A, I, I, I, I, F}},
        StepCase{RunStep::Loader2Sent, "Loader2Sent", {F, F, A, A, I, I, I, F}},
        StepCase{RunStep::ParamsSent, "ParamsSent", {F, F, I, A, A, A, A, F}},
        StepCase{RunStep::Programming, "Programming", {F, F, I, I, A, A, A, A}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerOnScriptedPort, ALoaderAskedForTooOftenFailsTheRun) {
  ReachStep(RunStep::Loader1Sent);
  Reply("W");
  Reply("W");
  EXPECT_EQ(app.g_bUpdating.load(), 1u) << "a boot ROM that missed loader 1 may ask for it again";
  const size_t writes = port->Writes().size();
  Reply("W");
  EXPECT_EQ(TakeEvents().back(), "failed 3 The meter asked for loader 1 4 times: it restarts after loader 1.");
  EXPECT_EQ(port->Writes().size(), writes);

  ReachStep(RunStep::Loader2Sent);
  Reply("Z");
  Reply("Z");
  Reply("Z");
  EXPECT_EQ(TakeEvents().back(), "failed 3 The meter asked for loader 2 4 times: loader 2 does not start on it.");
}

TEST_F(WorkerOnScriptedPort, AFinishBeforeProgrammingFailsTheRunAndSaysWhere) {
  ReachStep(RunStep::Loader1Sent);
  Reply("D");
  EXPECT_EQ(TakeEvents(), (Events{"close", "open 1 115200,N,8,1", "failed 2 The meter said it was finished during loader 1."}));
  EXPECT_EQ(app.g_bFlashLinePending.load(), 1u);
  // What the meter sends next is received text.
  Reply("D");
  EXPECT_EQ(TakeEvents(), (Events{"rx 1", "pause 20"}));
}

}  // namespace
}  // namespace qr::test
