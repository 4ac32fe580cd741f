// The live page's state from the station's event lines and board lines, and the page's text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station/live_page.h"

namespace qr::test {
namespace {

using station::LiveState;
using namespace std::chrono_literals;

// In the stages waiting, no line and meter to go, the last result replaces the stage's own words:
// no line after a failure reads failed, not gone. In section C and stopped the stage wins, even
// over a result of done.
TEST(LiveState, StateInWordsFromTheBoardAndTheLastResult) {
  struct Case {
    const char* stage;
    const char* lastResult;  // of a meter finished since its port's last boot request
    const char* words;
  } cases[] = {
      {"waiting", "", "waiting for a meter"}, {"no line", "", "gone"},
      {"loader 1", "", "loader 1"},           {"section C", "done", "section C"},
      {"programming", "", "programming"},     {"waiting", "done", "done"},
      {"no line", "failed", "failed"},        {"meter to go", "failed", "failed"},
      {"stopped", "done", "stopped"},         {"starting", "", "starting"},
  };
  for (const Case& c : cases) EXPECT_EQ(LiveState::StateWords(c.stage, c.lastResult), c.words) << c.stage;
}

TEST(LiveState, FollowsTheEventLinesOfEachPort) {
  const auto t0 = LiveState::Clock::now();
  // U+202E turns the text after it round, so this operator's name would be displayed as
  // Anaexe.png. The control has to come out spelled as text.
  LiveState state({"line 3", "Ana\u202Egnp.exe", "27M", "tool"}, t0);
  state.SetFirmware({{"app\u2066.s", "aa"}}, "bb");
  // Each line built here carries the same t of 0.0, so the durations checked below can come only
  // from the time handed to TakeLine.
  const auto line = [&](const std::string& fields, std::chrono::milliseconds at) {
    state.TakeLine("{\"v\":1,\"t\":0.0," + fields + "}", t0 + at);
  };
  line(R"("event":"begin","port":"1","device":"/dev/ttyUSB0")", 0ms);
  line(R"("event":"stage","port":"1","stage":"loader1")", 1000ms);
  line(R"("event":"result","port":"1","result":"failed","cause":"line_lost","reason":"gone </script>","recorded":true)",
       4000ms);
  line(R"("event":"stage","port":"2","stage":"loader1")", 2000ms);
  line(R"("event":"result","port":"2","result":"done","recorded":false)", 5000ms);
  // A line that does not parse must leave the counts as they are.
  state.TakeLine("no JSON at all", t0);

  const std::vector<station::StationBoard::Row> rows = {{"1", "/dev/ttyUSB0", "no line"}, {"2", "/dev/ttyUSB1", "loader 1"}};
  const nlohmann::json status = nlohmann::json::parse(state.Status(rows, t0 + 6000ms));
  EXPECT_EQ(status["format"], station::kLiveStatusFormat);
  EXPECT_EQ(status["operator"], "Ana<U+202E>gnp.exe") << "a name turned round shows the control by name";
  EXPECT_EQ(status["files"][0]["path"], "app<U+2066>.s");
  EXPECT_EQ(status["done"], 1);
  EXPECT_EQ(status["failed"], 1);
  EXPECT_EQ(status["not_recorded"], 1);
  // The rate counts from the first loader1 stage at 1 s, not from begin at 0 s: 2 * 3600 / (6 - 1)
  // = 1440.
  EXPECT_EQ(status["per_hour"], 1440.0) << "two meters in the 5 s since the first boot request";
  EXPECT_EQ(status["running"], true);
  const auto& one = status["ports"][0];
  EXPECT_EQ(one["state"], "failed");
  EXPECT_EQ(one["kind"], "failed");
  EXPECT_EQ(one["run_seconds"], 3.0);
  EXPECT_EQ(one["last"]["cause_words"], "line lost");
  EXPECT_EQ(one["last"]["reason"], "gone </script>");
  // The board's stage runs ahead of the event lines: a run under way is shown as such.
  EXPECT_EQ(status["ports"][1]["state"], "loader 1");
  EXPECT_EQ(status["ports"][1]["last"]["recorded"], false);

  // After the end the rate stands still. It covers 1 s to the last result at 5 s, 2 * 3600 / 4 =
  // 1800, and neither the end line at 7 s nor the query at 9 s stretches it.
  state.TakeLine(R"({"v":1,"t":9.0,"event":"end","done":1,"failed":1})", t0 + 7000ms);
  const nlohmann::json ended = nlohmann::json::parse(state.Status(rows, t0 + 9000ms));
  EXPECT_EQ(ended["running"], false);
  EXPECT_EQ(ended["per_hour"], 1800.0) << "two meters from the first boot request to the last meter's end";
}

TEST(LivePage, TheSnapshotInThePageCannotEndItsDataBlock) {
  const std::string page = station::LivePageHtml("n0nce", R"({"station":"</script><script>alert(1)</script>"})");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"), std::string::npos);
  EXPECT_NE(page.find("<script nonce=\"n0nce\">"), std::string::npos);
  EXPECT_NE(page.find("<style nonce=\"n0nce\">"), std::string::npos);
}

}  // namespace
}  // namespace qr::test
