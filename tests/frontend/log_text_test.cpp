// The byte rules of the window's two lists.

#include <gtest/gtest.h>

#include "frontend/log_text.h"

namespace qr {
namespace {

std::vector<size_t> Sizes(const std::vector<std::string>& lines) {
  std::vector<size_t> sizes;
  for (const std::string& l : lines) sizes.push_back(l.size());
  return sizes;
}

struct CutCase {
  const char* name;
  std::string text;
  std::vector<size_t> sizes;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LogCut : public testing::TestWithParam<CutCase> {};

TEST_P(LogCut, CutsIntoFortyByteLines) {
  const std::vector<std::string> lines = CutLogText(GetParam().text);
  EXPECT_EQ(Sizes(lines), GetParam().sizes);
  std::string joined;
  for (const std::string& l : lines) joined += l;
  EXPECT_EQ(joined, GetParam().text);
}

// "汉" is three bytes in UTF-8: 13 of them make 39 bytes, and the 14th does not fit the first line.
const std::string kHan = "\xE6\xB1\x89";
std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n--) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogCut,
    testing::Values(CutCase{"Bytes18", std::string(18, 'a'), {18}},
                    CutCase{"Bytes40GiveAnEmptySecondLine", std::string(40, 'a'), {40, 0}},
                    CutCase{"Bytes85", std::string(85, 'a'), {40, 40, 5}},
                    CutCase{"Empty", "", {0}},
                    CutCase{"CharacterAcrossTheCutMovesOn", Repeat(kHan, 20), {39, 21}},
                    CutCase{"CharacterEndingAtTheCut", "a" + Repeat(kHan, 13), {40, 0}},
                    CutCase{"BytesThatAreNoUtf8AreCutAnywhere", std::string(45, '\x80'), {40, 5}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

std::vector<std::string> Receive(ReceivedText& rx, const std::string& bytes) {
  rx.Take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return rx.Lines();
}

TEST(ReceivedLines, LineFeedsEndLinesAndEverythingElseIsKept) {
  ReceivedText rx;
  EXPECT_EQ(Receive(rx, "OK\r\n"), (std::vector<std::string>{"OK\r", ""}));
  EXPECT_EQ(Receive(rx, "AB"), (std::vector<std::string>{"OK\r", "AB"}));
  EXPECT_EQ(Receive(rx, "C"), (std::vector<std::string>{"OK\r", "ABC"}));
  EXPECT_EQ(Receive(rx, ""), (std::vector<std::string>{"OK\r", "ABC"}));
}

TEST(ReceivedLines, FullLinesWrapAtEightyOneBytesFirstAndAfterAWrapAndAtEightyAfterALineFeed) {
  ReceivedText first;
  EXPECT_EQ(Sizes(Receive(first, std::string(200, 'x'))), (std::vector<size_t>{81, 81, 38}));
  ReceivedText afterLineFeed;
  Receive(afterLineFeed, "\n");
  EXPECT_EQ(Sizes(Receive(afterLineFeed, std::string(100, 'x'))), (std::vector<size_t>{0, 80, 20}));
  // The count runs on across batches.
  ReceivedText batches;
  for (int i = 0; i < 4; ++i) Receive(batches, std::string(50, 'x'));
  EXPECT_EQ(Sizes(batches.Lines()), (std::vector<size_t>{81, 81, 38}));
}

TEST(ReceivedLines, AWrapInsideACharacterTakesTheWholeCharacterToTheNextLine) {
  ReceivedText rx;
  const std::vector<std::string> lines = Receive(rx, std::string(80, 'x') + kHan + "y");
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(80, 'x'), kHan + "y"}));
  // The character's bytes count on the new line: 81 bytes in all there before the next wrap.
  EXPECT_EQ(Sizes(Receive(rx, std::string(100, 'z'))), (std::vector<size_t>{80, 81, 23}));
}

TEST(ReceivedLines, ClearKeepsTheLineBeingBuiltWhichStartsTheListAgain) {
  ReceivedText rx;
  Receive(rx, "one\ntwo");
  rx.Clear();
  EXPECT_TRUE(rx.Lines().empty());
  EXPECT_EQ(Receive(rx, "!"), (std::vector<std::string>{"two!"}));
}

TEST(ReceivedLines, SaveTextEndsEveryLineTheLastOneTooWithCrLf) {
  ReceivedText rx;
  EXPECT_EQ(rx.SaveText(), "");
  Receive(rx, "A\n");
  EXPECT_EQ(rx.SaveText(), "A\r\n\r\n");
}

TEST(ReceivedLines, TakeSaysWhichLinesChanged) {
  ReceivedText rx;
  const std::string first = "one\ntwo\nthr";
  EXPECT_EQ(rx.Take(reinterpret_cast<const uint8_t*>(first.data()), first.size()), 0u);
  const std::string more = "ee\nfour";
  EXPECT_EQ(rx.Take(reinterpret_cast<const uint8_t*>(more.data()), more.size()), 2u);
}

// A meter that talks for hours: only the newest lines stay, dropped a batch at a time.
TEST(ReceivedLines, KeepOnlyATailOfTheNewestLines) {
  ReceivedText rx;
  std::string batch;
  size_t sent = 0;
  auto send = [&](size_t lines) {
    for (size_t i = 0; i < lines; ++i) batch += "line " + std::to_string(sent++) + "\n";
    size_t first = rx.Take(reinterpret_cast<const uint8_t*>(batch.data()), batch.size());
    batch.clear();
    return first;
  };
  // With the line being built, the store is full to the batch.
  send(ReceivedText::kKeptLines + ReceivedText::kDropBatch - 1);
  EXPECT_EQ(rx.Dropped(), 0u);
  EXPECT_EQ(rx.Lines().front(), "line 0");
  const size_t first = send(1);
  EXPECT_EQ(rx.Lines().size(), ReceivedText::kKeptLines);
  EXPECT_EQ(rx.LastDropped(), ReceivedText::kDropBatch + 1);
  EXPECT_EQ(rx.Dropped(), rx.LastDropped());
  // The last line is the one being built (empty), and the line before it the last one sent.
  EXPECT_EQ(rx.Lines()[rx.Lines().size() - 2], "line " + std::to_string(sent - 1));
  EXPECT_EQ(rx.Lines().front(), "line " + std::to_string(sent - ReceivedText::kKeptLines + 1));
  EXPECT_EQ(first, rx.Lines().size() - 2);
  send(10);
  EXPECT_EQ(rx.LastDropped(), 0u);
  rx.Clear();
  EXPECT_EQ(rx.Dropped(), 0u);
}

}  // namespace
}  // namespace qr
