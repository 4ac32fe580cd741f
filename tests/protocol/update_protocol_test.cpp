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
  StartUpdate(4);
  TakeEvents();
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
  StartUpdate(1);
  TakeEvents();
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
    StartUpdate(4);
    Reply("\x01");
    Reply("\x02");
    Reply("D");
    EXPECT_EQ(programmingLines(), 1) << "run " << run;
  }
  StartUpdate(4);
  Reply("\x01");
  EXPECT_EQ(programmingLines(), 1);
  // Cancel, as the window does it: the flag first, then the user's own line settings.
  app.g_bUpdating = 0;
  Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
  StartUpdate(4);
  Reply("\x01");
  EXPECT_EQ(programmingLines(), 0);
}

TEST_F(WorkerOnScriptedPort, RepliesOutOfOrderAreActedOnAllTheSame) {
  StartUpdate(4);
  Reply("S");
  Reply("S");
  ASSERT_EQ(port->Writes().size(), 2u);
  EXPECT_EQ(port->Writes()[1].size(), 40u);
}

}  // namespace
}  // namespace qr::test
