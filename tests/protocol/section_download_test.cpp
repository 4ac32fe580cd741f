// The parameter block and the sections, as the second-stage loader asks for them.

#include <atomic>
#include <cstring>

#include "protocol/worker_fixture.h"

namespace qr::test {
namespace {

struct Lengths {
  uint32_t code = 0, font = 0, bmp = 0, logo = 0, flashMap = 0;
};

class Sections : public WorkerOnScriptedPort {
 protected:
  Sections() {
    CFlashImage& im = worker->Image();
    const uint32_t sizes[4] = {0x30000, 0x10000, 0x8000, 0x8000};
    std::memcpy(im.m_dwBufSize, sizes, sizeof sizes);
    im.m_dwFontStart = 0x30000;
    im.m_dwBmpStart = 0x40000;
    im.m_dwLogoStart = 0x48000;
    std::string bytes = Pattern(CFlashImage::kImageSize, 9);
    std::memcpy(im.m_pFlashImage.get(), bytes.data(), bytes.size());
    ReachStep(RunStep::ParamsSent);
  }
  void SetLengths(const Lengths& l) {
    CFlashImage& im = worker->Image();
    im.m_dwCodeLen = l.code;
    im.m_dwFontLen = l.font;
    im.m_dwBmpLen = l.bmp;
    im.m_dwLogoLen = l.logo;
    im.m_dwFlashMapLen = l.flashMap;
  }
  std::string ImageBytes(uint32_t from, uint32_t n) const {
    return std::string(reinterpret_cast<const char*>(worker->Image().m_pFlashImage.get()) + from, n);
  }
};

struct ParamCase {
  const char* name;
  Lengths lengths;
  uint32_t reserve;
  std::vector<uint8_t> block;
};
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class ParamBlock : public Sections, public testing::WithParamInterface<ParamCase> {};

TEST_P(ParamBlock, IsTenLittleEndianWordsInOneWrite) {
  SetLengths(GetParam().lengths);
  app.g_bReserveProgram = GetParam().reserve;
  Reply("S");
  EXPECT_EQ(TakeEvents(), (Events{"write 40", "pause 30"}));
  const std::vector<uint8_t>& want = GetParam().block;
  EXPECT_EQ(WritesSinceStep().at(0), std::string(want.begin(), want.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, ParamBlock,
    testing::Values(
        ParamCase{"FlashMap", {0, 0, 0, 0, 0x80000}, 0,
                  {0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80,
                   0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                   0,    0,    0,    0,    0x00, 0x00, 0x08, 0x00, 0,    0,    0,    0}},
        ParamCase{"SectionsKeepingTheProgram", {0x12345, 0x10203, 0x0800, 0x64, 0}, 1,
                  {0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80,
                   0x00, 0x00, 0x45, 0x23, 0x01, 0x00, 0x03, 0x02, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00,
                   0x64, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0x01, 0,    0,    0}}),
    [](const testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

struct SectionCase {
  const char* name;
  Lengths lengths;
  char letter;
  uint32_t from;                    // where in the image the bytes come from
  std::vector<uint32_t> writes;     // each block's size
  std::vector<uintptr_t> progress;  // after each block; empty: not checked here
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Section : public Sections, public testing::WithParamInterface<SectionCase> {};

TEST_P(Section, GoesInBlocksOf2048EachWithProgressAndAPause) {
  const SectionCase& c = GetParam();
  SetLengths(c.lengths);
  if (c.letter == 'E') worker->Image().m_dwLogoStart = 0xF8000;  // a logo reaching past the image
  Reply(std::string(1, c.letter));

  Events events = TakeEvents();
  ASSERT_EQ(events.size(), 3 * c.writes.size());
  uint32_t total = 0;
  for (size_t i = 0; i < c.writes.size(); ++i) {
    EXPECT_EQ(events[3 * i], "write " + std::to_string(c.writes[i])) << i;
    if (!c.progress.empty()) {
      EXPECT_EQ(events[3 * i + 1], "progress " + std::to_string(c.progress[i])) << i;
    }
    EXPECT_EQ(events[3 * i + 2], "pause 300") << i;
    total += c.writes[i];
  }
  EXPECT_EQ(SentSinceStep(), ImageBytes(c.from, total));
}

std::vector<uint32_t> WholeBlocks(size_t count) {
  std::vector<uint32_t> w(count, 2048);
  w.push_back(0);  // the write of nothing that ends a whole number of blocks
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Section,
    testing::Values(
        SectionCase{"Code5000", {5000, 0, 0, 0, 0}, 'C', 0, {2048, 2048, 904}, {26, 49, 60}},
        SectionCase{"FontOfOneShortBlock", {0, 100, 0, 0, 0}, 'F', 0x30000, {100}, {60}},
        SectionCase{"BitmapOfWholeBlocks", {0, 0, 4096, 0, 0}, 'B', 0x40000, WholeBlocks(2), {31, 60, 60}},
        SectionCase{"FlashMap", {0, 0, 0, 0, 6144}, 'A', 0, WholeBlocks(3), {22, 41, 60, 60}},
        // Nothing loaded: no divisor, and the section still ends at 60.
        SectionCase{"NothingLoaded", {}, 'C', 0, {0}, {60}},
        // 'A' after an erase asks for 0xFFFFFFFF bytes: the whole image goes, and no more.
        SectionCase{"AllAfterAnErase", {0, 0, 0, 0, 0xFFFFFFFF}, 'A', 0, WholeBlocks(512),
                    std::vector<uintptr_t>(513, 3)},
        SectionCase{"LogoPastTheImageEnd", {0, 0, 0, 0x10000, 0}, 'E', 0xF8000, WholeBlocks(16), {}}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// A pulled cable: the write that finds the line gone ends the section, with no progress for it.
TEST_F(Sections, ALineThatIsGoneTakesNoMoreBlocks) {
  SetLengths({40 * 2048, 0, 0, 0, 0});
  port->HangUpAfter(3);
  Reply("C");
  EXPECT_EQ(TakeEvents(), (Events{"write 2048", "progress 4", "pause 300", "write 2048", "progress 5", "pause 300",
                                  "write 2048", "progress 7", "pause 300", "write 2048", "line gone"}));
}

TEST_F(Sections, TheSessionsPausesStayItsOwn) {
  // Another session of the same process (a station's port) replaces the process-wide pause: the
  // pauses of this one must not reach it.
  std::atomic<unsigned> elsewhere{0};
  PauseFunction previous = SetPauseFunction([&](unsigned) { ++elsewhere; });
  SetLengths({3 * 2048, 0, 0, 0, 0});
  Reply("C");
  SetPauseFunction(previous);
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "pause 300"), 4);
}

TEST_F(Sections, ProgressRunsFrom3To60OverAllSectionsOfTheImage) {
  SetLengths({40000, 10000, 30000, 20000, 0});
  for (char letter : std::string("CFBE")) Reply(std::string(1, letter));
  std::vector<uintptr_t> progress = ProgressSinceStep();
  ASSERT_EQ(progress.size(), 20u + 5 + 15 + 10);
  EXPECT_EQ(progress.front(), 4u);
  EXPECT_EQ(progress.back(), 60u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  Reply("C");
  EXPECT_GT(window.Progress().back(), 60u) << "a section asked for twice counts twice";
}

TEST_F(Sections, EachRunCountsItsOwnBytes) {
  SetLengths({5000, 0, 0, 0, 0});
  Reply("C");
  ReachStep(RunStep::ParamsSent);
  size_t before = window.Progress().size();
  Reply("C");
  std::vector<uintptr_t> progress = window.Progress();
  EXPECT_EQ(std::vector<uintptr_t>(progress.begin() + before, progress.end()), (std::vector<uintptr_t>{26, 49, 60}));
}

// Cancel clears the run flag while a block's pause runs: no block follows, so nothing of this run
// can reach the meter of the next one, and the bar climbs no further.
TEST_F(Sections, ACancelledRunTakesNoMoreBlocks) {
  SetLengths({40 * 2048, 0, 0, 0, 0});
  unsigned pauses = 0;
  app.m_pause = [&](unsigned ms) {
    timeline.push_back("pause " + std::to_string(ms));
    if (++pauses == 2) app.g_bUpdating = 0;
  };
  Reply("C");
  EXPECT_EQ(TakeEvents(), (Events{"write 2048", "progress 4", "pause 300", "write 2048", "progress 5", "pause 300"}));
}

// A Cancel and a new Update within one pause (a double click on the button) set the run flag again:
// the section of the cancelled run stops all the same.
TEST_F(Sections, ARunStartedAgainDuringAPauseTakesNoMoreBlocksOfTheOldOne) {
  SetLengths({40 * 2048, 0, 0, 0, 0});
  unsigned pauses = 0;
  app.m_pause = [&](unsigned ms) {
    timeline.push_back("pause " + std::to_string(ms));
    if (++pauses != 2) return;
    app.g_bUpdating = 0;
    app.StartRunFlag();
  };
  Reply("C");
  EXPECT_EQ(TakeEvents(), (Events{"write 2048", "progress 4", "pause 300", "write 2048", "progress 5", "pause 300"}));
}

}  // namespace
}  // namespace qr::test
