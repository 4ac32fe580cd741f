// A run's JSON event lines, fed the events a run gives: what becomes a line, once, and texts that
// stay valid UTF-8 whatever bytes they carry.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "frontend/json_text.h"
#include "frontend/run_json.h"
#include "platform/messages.h"

namespace qr::test {
namespace {

// The stream's lines from `,"event":` on, each checked for its version, time and port.
class JsonRunLines : public testing::Test {
 protected:
  ~JsonRunLines() override {
    std::fclose(file);
    std::free(buffer);  // the memory stream's, once closed
  }

  std::vector<std::string> Lines() {
    std::fflush(file);
    std::istringstream in(std::string(buffer, size));
    std::vector<std::string> lines;
    Take(in, lines);
    return lines;
  }
  void Take(std::istringstream& in, std::vector<std::string>& lines) {
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(IsUtf8(line)) << line;
      EXPECT_EQ(line.rfind("{\"v\":1,\"t\":", 0), 0u) << line;
      const std::string port = ",\"port\":\"COM 1\"";
      const size_t at = line.find(port);
      ASSERT_NE(at, std::string::npos) << line;
      line.erase(at, port.size());
      lines.push_back(line.substr(line.find(",\"event\":")));
    }
  }

  // The events as the follower tells them: the cause watch first, then the lines.
  void Begin() {
    cause.Begin("/dev/ttyUSB0", "16M");
    run.Begin("/dev/ttyUSB0", "16M");
  }
  void Read(std::vector<uint8_t> bytes) { events.BytesRead(bytes); }
  void Status(uintptr_t code, uintptr_t value, const std::string& text) { events.Status(code, value, text); }

  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&buffer, &size);
  JsonEventStream stream{file};
  RunCauseWatch cause;
  RunJson run{stream, "COM 1", cause};
  RunEventsFan events{{&cause, &run}};
};

TEST_F(JsonRunLines, EachStageSectionAndNewPercentOnce) {
  Begin();
  Read({'F'});  // the meter's text before its boot request: no section
  events.LineOpened(1, "57600,N,8,1", true, {});
  Status(STATUS_TEXT, 0, "3.Loading update data....");
  Read({'F'});  // a stray letter before the parameter block: no section
  Read({'S'});
  Read({'F'});
  Read({'C', 'F'});  // read together: no reply
  Status(STATUS_PROGRESS, 4, {});
  Status(STATUS_PROGRESS, 4, {});  // the next block, the same percent
  Status(STATUS_PROGRESS, 5, {});
  Status(STATUS_ERROR, 0, "Section refused");
  Status(STATUS_DONE, 0, {});
  Read({'E'});  // after the run: the meter's text again
  run.Result(true, {}, 0);
  stream.Close();
  run.Log("after the last line");

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         ",\"event\":\"begin\",\"device\":\"/dev/ttyUSB0\",\"crystal\":\"16M\"}",
                         ",\"event\":\"open\",\"settings\":\"57600,N,8,1\",\"ok\":true}",
                         ",\"event\":\"log\",\"text\":\"3.Loading update data....\"}",
                         ",\"event\":\"stage\",\"stage\":\"sections\"}",
                         ",\"event\":\"section\",\"section\":\"F\"}",
                         ",\"event\":\"percent\",\"percent\":4}",
                         ",\"event\":\"percent\",\"percent\":5}",
                         ",\"event\":\"box\",\"caption\":\"Error\",\"text\":\"Section refused\"}",
                         ",\"event\":\"result\",\"result\":\"done\",\"exit\":0}",
                     }));
}

TEST_F(JsonRunLines, BytesThatAreNoUtf8AreKeptBesideTheText) {
  run.Log(std::string("a\xFF\x01", 3));
  run.Box("Open pgm1 failed!\n\xC3(: no such file", "Error");

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         ",\"event\":\"log\",\"text\":\"a\\ufffd\\u0001\",\"text_bytes\":\"61ff01\"}",
                         ",\"event\":\"box\",\"caption\":\"Error\",\"text\":\"Open pgm1 failed!\\u000a\\ufffd(: no "
                         "such file\",\"text_bytes\":\"4f70656e2070676d31206661696c6564210ac3283a206e6f2073756368"
                         "2066696c65\"}",
                     }));
}

TEST_F(JsonRunLines, AFailedResultNamesTheCauseAndItsHint) {
  run.Begin("/dev/ttyUSB0", "16M");
  run.Cause({RunCause::SilentMeter, "The meter stopped answering."});
  run.Result(false, "Error: ignored while the cause has a hint", 1);
  run.Begin("/dev/ttyUSB0", "16M");  // the next meter: its cause is its own
  run.Result(false, "Can't open port!");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], ",\"event\":\"result\",\"result\":\"failed\",\"cause\":\"silent_meter\",\"reason\":\"The meter "
                      "stopped answering.\",\"exit\":1}");
  EXPECT_EQ(lines[3], ",\"event\":\"result\",\"result\":\"failed\",\"reason\":\"Can't open port!\"}");
}

}  // namespace
}  // namespace qr::test
