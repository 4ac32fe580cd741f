// The pieces of a headless run that the commands rely on: the worker session's closing, received
// text as a terminal shows it, and the run window's own lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "platform/messages.h"
#include "session/draining_port.h"
#include "session/received_text.h"
#include "session/run_window.h"
#include "session/worker_session.h"
#include "support/pause_recorder.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// Closing a port discards what has not left the line; the command's port waits for it first.
TEST(SendCommand, TheWorkersClosingWaitsForTheLine) {
  for (bool drains : {true, false}) {
    TempDir dir;
    dir.Write("Lib/FlashAddrAssign.h", kSmallLayout);
    PauseRecorder pauses;
    auto scripted = std::make_unique<ScriptedPort>(ScriptedPort::Line::Timed);
    ScriptedPort* line = scripted.get();
    std::unique_ptr<ISerialPort> port = std::move(scripted);
    if (drains) port = std::make_unique<session::DrainingPort>(std::move(port), 3000, 100);
    std::FILE* out = std::tmpfile();
    session::TerminalWindow window(out, out);
    session::WorkerSession session(window, dir.File("Lib"));
    ASSERT_TRUE(session.Start(std::move(port)));
    session.RequestPortOpen(1, "9600,N,8,1");
    session.SendCommand("reset", 0);
    ASSERT_TRUE(session.Stop(10s));
    EXPECT_EQ(line->Delivered(), drains ? std::string(16, '\xFF') : "") << drains;
    EXPECT_EQ(line->Dropped(), drains ? 0u : 16u);
    EXPECT_NEAR(line->NowMs(), drains ? 16 * 10 / 9.6 : 0, 0.01) << "16 characters of 10 bits";
    EXPECT_EQ(pauses.Pauses(), drains ? std::vector<unsigned>{100} : std::vector<unsigned>{});
    std::fclose(out);
  }
}

struct ShownCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ReceivedText : public testing::TestWithParam<ShownCase> {};

TEST_P(ReceivedText, IsShownAsLinesOfDecodedText) { EXPECT_EQ(session::ReceivedLines(GetParam().bytes), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedText,
    testing::Values(ShownCase{"CarriageReturnAndLineFeed", "OK\r\n", {"OK"}},
                    ShownCase{"NoLineFeed", "AB", {"AB"}},
                    ShownCase{"TwoLines", "a\n\nb", {"a", "", "b"}},
                    ShownCase{"ControlBytes", std::string("\x01\x10" "D\r\x7F\tx\0", 8), {"\\x01\\x10D\\x0D\\x7F\tx\\x00"}},
                    ShownCase{"Utf8", "caf\xC3\xA9 \xE6\x98\x9F \xF0\x9F\x9B\xB0", {"caf\xC3\xA9 \xE6\x98\x9F \xF0\x9F\x9B\xB0"}},
                    ShownCase{"C1Controls", "\xC2\x9B" "1m", {"\\xC2\\x9B1m"}},
                    // A stray continuation byte, a lead byte without its end, an overlong form, a
                    // surrogate, and a sequence cut by the end of the batch: one U+FFFD each piece.
                    ShownCase{"BrokenUtf8", "\x80|\xE6\x98|\xC0\xAF|\xED\xA0\x80|\xF0\x9F",
                              {"\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                               "\xEF\xBF\xBD"}}),
    [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// The window hands the buffer back after taking the bytes: until then the worker reads nothing.
TEST(RunWindow, TakesReceivedTextAndShowsProgressAsLinesOffATerminal) {
  SharedState app;
  std::FILE* out = std::tmpfile();
  session::RunWindow window(nullptr, out, out);
  window.Attach(app);
  RunFollower follower(nullptr, "port 1");
  window.Follow(follower);
  follower.Begin(1, "27M");
  const std::string bytes = "OK\r\nW";
  app.g_comBuffer.Store(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  window.PostMessage(WM_RX_TEXT, bytes.size(), 0);
  EXPECT_EQ(app.g_comBuffer.First(), 0);
  window.PostMessage(WM_WORKER_STATUS, STATUS_PROGRESS, 42);
  window.PostMessage(WM_WORKER_STATUS, STATUS_TEXT, 0, "3.Loading update data....");
  window.PostMessage(WM_WORKER_STATUS, STATUS_DONE, 0);
  EXPECT_TRUE(window.RunDone());
  EXPECT_FALSE(window.FailureReported());

  std::rewind(out);
  char text[256] = {};
  text[std::fread(text, 1, sizeof text - 1, out)] = 0;
  EXPECT_STREQ(text, "Received: OK\nReceived: W\nProgress: 42%\n3.Loading update data....\n");
  std::fclose(out);
}

}  // namespace
}  // namespace qr::test
