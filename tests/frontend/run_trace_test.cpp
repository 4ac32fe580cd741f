// The trace file: written with a decimal point whatever the locale, read back or refused with the
// line that is wrong, and a write that fails (a full disk) told once.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <regex>
#include <sstream>

#include "frontend/run_json.h"
#include "frontend/run_trace.h"
#include "platform/messages.h"
#include "support/file_size_limit.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stream's decimal mark, as a decimal-comma locale has it.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// The process under a decimal-comma locale, as the window is for a German user (Qt sets LC_NUMERIC
// from the user's locale): printf's is a locale this test makes with localedef, so that it needs
// no entry in the machine's list of locales; the streams' is CommaPunct.
class DecimalComma : public testing::Test {
 protected:
  void SetUp() override {
    dir.Write("comma.def", "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
                           "END LC_NUMERIC\n");
    // It warns of the categories it does not define, and says so in its status.
    RunCommand({"localedef", "-c", "-i", dir.File("comma.def"), dir.File("xx_XX")});
    if (const char* path = std::getenv("LOCPATH")) m_locPath = path;
    setenv("LOCPATH", dir.Path().c_str(), 1);
    m_numeric = std::setlocale(LC_NUMERIC, nullptr);
    char half[16];
    if (!std::setlocale(LC_NUMERIC, "xx_XX") || (std::snprintf(half, sizeof half, "%.1f", 0.5), std::string(half)) != "0,5")
      GTEST_SKIP() << "localedef made no decimal-comma locale here: it needs libc-bin and the character maps of "
                      "Debian's locales package (scripts/deps.sh installs it)";
    m_streams = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  }
  void TearDown() override {
    std::setlocale(LC_NUMERIC, m_numeric.c_str());
    std::locale::global(m_streams);
    if (m_locPath) setenv("LOCPATH", m_locPath->c_str(), 1);
    else unsetenv("LOCPATH");
  }

  TempDir dir;

 private:
  std::optional<std::string> m_locPath;
  std::string m_numeric;
  std::locale m_streams;
};

TEST_F(DecimalComma, TheTraceIsWrittenAndReadWithADecimalPoint) {
  std::string error;
  {
    std::unique_ptr<TraceFile> file = TraceFile::Create(dir.File("t.trace"), "test", error);
    ASSERT_TRUE(file) << error;
    RunTrace trace(*file, "window");
    trace.LineOpened(1, "38400,N,8,1", true, {});
    trace.BytesRead(std::vector<uint8_t>{'W'});
  }
  const std::vector<std::string> lines = LinesOf(ReadFile(dir.File("t.trace")));
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^[0-9]+\.[0-9]{6} window )"))) << lines[i];

  // The replay's reader, under the same locale.
  dir.Write("kept.trace", "# qr7430 trace 1\n0.500000 window open 1 38400,N,8,1 ok\n1.250000 window rx 57\n");
  std::optional<std::vector<TraceEvent>> events = ReadTrace(dir.File("kept.trace"), error);
  ASSERT_TRUE(events) << error;
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].seconds, 1.25);
  EXPECT_EQ((*events)[1].WithoutTime(), "window rx 57");
}

TEST_F(DecimalComma, TheEventLinesTimeHasADecimalPoint) {
  std::FILE* out = std::fopen(dir.File("events.jsonl").c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    JsonEventStream json(out);
    json.Write("start", {}, "");
  }
  std::fclose(out);
  const std::string line = ReadFile(dir.File("events.jsonl"));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"v":1,"t":[0-9]+\.[0-9]{3},"event":"start"\}\n)"))) << line;
}

struct RefusedTrace {
  const char* name;
  const char* text;
  const char* error;  // after "PATH, "
};
void PrintTo(const RefusedTrace& c, std::ostream* os) { *os << c.name; }

class ReadTraceRefuses : public testing::TestWithParam<RefusedTrace> {};

// A file that is no trace, or no trace this reader knows, would replay "0 events" and pass.
TEST_P(ReadTraceRefuses, NamingTheLine) {
  TempDir dir;
  dir.Write("bad.trace", GetParam().text);
  std::string error;
  EXPECT_FALSE(ReadTrace(dir.File("bad.trace"), error));
  EXPECT_EQ(error, dir.File("bad.trace") + ", " + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTraceRefuses,
    testing::Values(
        RefusedTrace{"Empty", "", "line 1: no trace: the file is empty"},
        RefusedTrace{"HeaderOnly", "# qr7430 trace 1\n# started 2026-12-16T13:55:41Z by test\n",
                     "line 3: the trace ends before its first event"},
        RefusedTrace{"NoHeader", "0.1 1 rx 57\n",
                     "line 1: no trace of this program: its first line is not \"# qr7430 trace 1\""},
        RefusedTrace{"AnotherVersion", "# qr7430 trace 2\n0.1 1 rx 57\n",
                     "line 1: no trace of this program: its first line is not \"# qr7430 trace 1\""},
        RefusedTrace{"UnknownKind", "# qr7430 trace 1\n0.1 1 rx 57\n0.2 1 beep 3\n",
                     "line 3: no event of a trace of version 1: \"beep\": 0.2 1 beep 3"},
        RefusedTrace{"BytesThatAreNoHex", "# qr7430 trace 1\n0.1 1 rx 5\n", "line 2: the bytes of rx are no hex: 0.1 1 rx 5"},
        RefusedTrace{"TimeWithAComma", "# qr7430 trace 1\n0,1 1 rx 57\n", "line 2: no trace event: 0,1 1 rx 57"},
        RefusedTrace{"NegativeTime", "# qr7430 trace 1\n-1.0 1 rx 57\n", "line 2: no trace event: -1.0 1 rx 57"}),
    [](const testing::TestParamInfo<RefusedTrace>& info) { return std::string(info.param.name); });

// A full disk: no trace at all when not even the header fits.
TEST(TraceOnAFullDisk, AHeaderThatCannotBeWrittenIsNoTrace) {
  std::string error;
  EXPECT_FALSE(TraceFile::Create("/dev/full", "test", error));
  EXPECT_EQ(error, "/dev/full: No space left on device");
}

// The disk fills during the run: the trace keeps the lines written whole, stops there, and says
// so once, also to a front end that asks after the failure.
TEST(TraceOnAFullDisk, AWriteThatFailsIsToldOnceAndLeavesWholeLines) {
  TempDir dir;
  std::string error;
  std::unique_ptr<TraceFile> file = TraceFile::Create(dir.File("t.trace"), "test", error);
  ASSERT_TRUE(file) << error;
  RunTrace trace(*file, "p");
  {
    FileSizeLimit limit(ReadFile(dir.File("t.trace")).size() + 100);
    for (int i = 0; i < 20; ++i) trace.BytesRead(std::vector<uint8_t>{'W', 'Z'});
  }
  std::vector<std::string> told;
  file->OnFailure([&](const std::string& text) { told.push_back(text); });
  trace.BytesRead(std::vector<uint8_t>{'S'});
  EXPECT_EQ(told, std::vector<std::string>{"The trace could not be written: " + dir.File("t.trace") +
                                           ": File too large. It ends there; the run goes on without it."});
  std::optional<std::vector<TraceEvent>> events = ReadTrace(dir.File("t.trace"), error);
  ASSERT_TRUE(events) << error;
  EXPECT_GE(events->size(), 1u);
  EXPECT_LT(events->size(), 20u);
  for (const TraceEvent& e : *events) EXPECT_EQ(e.WithoutTime(), "p rx 575a");
}

}  // namespace
}  // namespace qr::test
