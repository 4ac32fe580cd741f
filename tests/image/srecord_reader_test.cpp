// The S-record reader: records to a section file, the loader/code split, the gap removal, the code
// patches, the overlap and buffer-end stops; srec_cat as an independent oracle.

#include <algorithm>
#include <random>

#include "image/image_fixture.h"
#include "support/run_command.h"

namespace qr::test {
namespace {

std::string BigEndian(uint32_t v) {
  std::string s(4, '\0');
  PutBigEndian32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class SRecordTest : public ImageTest {
 protected:
  // The data byte for flash address a sits at 4 + a in the section buffer.
  uint8_t DataAt(uint32_t address) const { return image.m_pSectionBuf[4 + address]; }
};

TEST_F(SRecordTest, ApplicationCodeGetsItsHeaderTagAndPatches) {
  // 0x30000 data bytes plus the header give 0x30004, which is above a loader's length, so the tag
  // is 'C'. Only such code is patched: the byte at 0x17C becomes 0 and the four at 0x194 take the
  // section length.
  Bytes data = Pattern(0x30000, 11);
  Load("code.s", S3Lines(0, data, 32) + S7(0) + "\n");
  EXPECT_EQ(image.m_dwCodeLen, 0x30004u);
  EXPECT_EQ(SectionBytes(0, 4), std::string("\x00\x03\x00\x04", 4));
  EXPECT_EQ(image.m_pSectionBuf[0x30004], 'C');
  EXPECT_EQ(DataAt(0x17C), 0);
  EXPECT_EQ(SectionBytes(4 + 0x194, 4), std::string("\x00\x03\x00\x04", 4));
  // The expected data gets the same two patches, so the full comparison shows that no other byte
  // was changed.
  data[0x17C] = 0;
  PutBigEndian32(&data[0x194], 0x30004);
  EXPECT_TRUE(SectionBytes(4, 0x30000) == Text(data));
  // 0x30004 does not fit the code region of 0x30000 bytes.
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{"Code section is too large!"});
}

struct LoaderCase {
  const char* name;
  uint32_t from, to;        // data for addresses [from, to)
  int nonzeroAt;            // an address given a nonzero byte, or -1
  uint32_t n;               // the section length afterwards
  uint32_t firstAddress;    // where the data for `from` ends up
};
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class Loader : public SRecordTest, public testing::WithParamInterface<LoaderCase> {};

TEST_P(Loader, LosesItsLeadingGapOnlyWhenTheGapIsEmptyAndDataFollowIt) {
  // A gap of 0x1000 bytes is removed by moving the data down and taking 0x1000 off the length:
  // data for 0x1000 to 0x1800 have the length 0x1804, then 0x804. A nonzero byte at address 4 or 8
  // keeps the gap, one at address 3 does not. The length must also be at least 0x1004, so data
  // ending at 0xFFF, with 0x1003, stay in place.
  const LoaderCase& c = GetParam();
  Bytes data = Pattern(c.to - c.from, 5);
  std::string text = S3Lines(c.from, data);
  if (c.nonzeroAt >= 0) text += S3(static_cast<uint32_t>(c.nonzeroAt), {0x77}) + "\n";
  Load("loader.s", text + S7(0) + "\n");
  EXPECT_EQ(BoxTexts(), "");
  EXPECT_EQ(image.m_dwCodeLen, c.n);
  EXPECT_EQ(SectionBytes(0, 4), BigEndian(c.n)) << "the header always holds N";
  EXPECT_EQ(image.m_pSectionBuf[c.n], 'P');
  EXPECT_EQ(SectionBytes(4 + c.firstAddress, data.size()), Text(data));
  EXPECT_TRUE(window.ErrorTexts().empty());
  EXPECT_EQ(ImageBytes(c.firstAddress, data.size()), Text(data)) << "placed in the code region";
}

// LargestLoader ends at 0x3FFB, which gives 0x3FFF, and needs its byte at address 4 to keep that
// length; without it the gap would go and the length fall to 0x2FFF.
INSTANTIATE_TEST_SUITE_P(
    Table, Loader,
    testing::Values(LoaderCase{"GapRemoved", 0x1000, 0x1800, -1, 0x804, 0},
                    LoaderCase{"NonzeroByteAt8KeepsTheGap", 0x1000, 0x1800, 8, 0x1804, 0x1000},
                    LoaderCase{"NonzeroByteAt3DoesNotCount", 0x1000, 0x1800, 3, 0x804, 0},
                    LoaderCase{"ShortLoaderNeverShifted", 0x100, 0x200, -1, 0x204, 0x100},
                    LoaderCase{"DataEndingInsideTheGapStays", 0xF00, 0xFFC, -1, 0x1000, 0xF00},
                    LoaderCase{"DataEndingJustBeforeTheGapEnd", 0xF00, 0xFFF, -1, 0x1003, 0xF00},
                    LoaderCase{"LargestLoader", 0x3000, 0x3FFB, 4, 0x3FFF, 0x3000}),
    [](const testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

TEST_F(SRecordTest, DataEndingExactlyAtTheGapLeaveAnEmptyLoader) {
  // The data end at 0x1000, so the length is 0x1004 and the removal leaves 4. What remains is the
  // header and the tag at offset 4, and nothing reaches the code region.
  Load("loader.s", S3Lines(0xF00, Pattern(0x100)));
  EXPECT_EQ(image.m_dwCodeLen, 4u);
  EXPECT_EQ(SectionBytes(0, 5), std::string("\x00\x00\x00\x04P", 5));
  EXPECT_TRUE(ImageIsClear());
}

struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::pair<uint32_t, uint8_t>> bytes;  // address, data byte
  // The end of the highest data plus four, or the S7 address plus four if that is higher.
  uint32_t n;
  const char* damage = nullptr;  // what the one warning says of line 1, for a damaged record
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RecordLine : public SRecordTest, public testing::WithParamInterface<LineCase> {};

// A damaged record is still read by the same rules; the user is told of it.
TEST_P(RecordLine, IsReadByItsFixedPositions) {
  Load("code.s", GetParam().text);
  if (GetParam().damage) {
    ASSERT_EQ(window.Boxes().size(), 1u) << BoxTexts();
    EXPECT_EQ(window.Boxes()[0].caption, "Warning");
    EXPECT_EQ(window.Boxes()[0].text.rfind("Line 1 of " + dir.File("code.s") + " is no valid S-record: " +
                                               GetParam().damage + ".\n",
                                           0),
              0u)
        << BoxTexts();
  } else {
    EXPECT_EQ(BoxTexts(), "");
  }
  EXPECT_EQ(image.m_dwCodeLen, GetParam().n);
  for (auto [address, value] : GetParam().bytes) EXPECT_EQ(DataAt(address), value) << std::hex << address;
}

const std::string kA = S3(0x100, {0xA1, 0xA2});  // ends at 0x102
const std::string kEnd = S7(0) + "\n";

// Positions are counted from 1, and a record's length is 4 plus twice its count: count 9 calls for
// 22 characters. The bytes missing from a short record are stored as zeros and still count, so
// that case ends at 0x104 and gives 0x108. The checksum is the complement of the low byte of the
// sum: 0x07 + 0x01 + 0xA1 + 0xA2 = 0x14B, then 0x4B, then 0xB4. The address 0x80004000 modulo
// 0x100000 is 0x4000, so one byte there gives 0x4005.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordLine,
    testing::Values(
        LineCase{"LowerCaseIgnored", "s3070000010011E6\n" + kA + "\n" + kEnd, {{0x100, 0xA1}}, 0x106},
        LineCase{"OtherRecordTypesIgnored",
                 "S00600004844521B\nS1040200AB4E\nS205000300CD2A\nS5030001FB\nS9030000FC\n" + kA + "\n" + kEnd,
                 {{0x200, 0}, {0x300, 0}}, 0x106},
        LineCase{"CountBelowFiveSkipped", "S30400000200F9\n" + kA + "\n" + kEnd, {{0x200, 0}}, 0x106,
                 "its count 0x04 leaves no room for its address and checksum"},
        LineCase{"AddressTakenModuloOneMiB", S3(0x80004000, {0x5A}) + "\n" + kEnd, {{0x4000, 0x5A}}, 0x4005},
        LineCase{"NonHexCharacterEndsAField", "S30700000100" "1GG1" "00\n" + kEnd, {{0x100, 0x01}, {0x101, 0x00}},
                 0x106, "character 14, 'G', is not a hex digit"},
        LineCase{"RecordShorterThanItsCount", "S30900000100AB\n" + kEnd, {{0x100, 0xAB}, {0x101, 0}}, 0x108,
                 "it is cut short: 14 characters, where its count calls for 22"},
        LineCase{"OddDigitAtTheEnd", "S30700000100ABC\n" + kEnd, {{0x100, 0xAB}, {0x101, 0x0C}}, 0x106,
                 "it is cut short: 15 characters, where its count calls for 18"},
        LineCase{"WindowsLineEnds", kA + "\r\n" + S3(0x200, {0xB1}) + "\r\n" + S7(0) + "\r\n",
                 {{0x101, 0xA2}, {0x200, 0xB1}}, 0x205},
        LineCase{"NoLineBreakAtTheEnd", kA + "\n" + S7(0), {{0x101, 0xA2}}, 0x106},
        LineCase{"EmptyLines", "\n\n" + kA + "\n\n" + kEnd + "\n", {{0x100, 0xA1}}, 0x106},
        LineCase{"ChecksumChecked", "S30700000100A1A2FF\n" + kEnd, {{0x100, 0xA1}, {0x101, 0xA2}}, 0x106,
                 "its checksum is 0xFF, where its bytes call for 0xB4"},
        LineCase{"EntryRecordCountsForTheLength", kA + "\n" + S7(0x5000) + "\n", {{0x100, 0xA1}}, 0x5004},
        LineCase{"RecordsInAnyOrder", S3(0x300, {0x33}) + "\n" + kA + "\n" + kEnd, {{0x300, 0x33}, {0x100, 0xA1}},
                 0x305},
        LineCase{"VeryLongLine", kA + std::string(100000, '0') + "\n" + S3(0x200, {0xB1}) + "\n" + kEnd,
                 {{0x101, 0xA2}, {0x200, 0xB1}}, 0x205}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(SRecordTest, AnOverlapStopsTheReadingAndTheRecordsBeforeItFormTheSection) {
  // Records one and two end at 0x202, hence the length 0x206. The third covers 0xFE to 0x100 and
  // meets the first at 0x100. Because it starts in free space, a reader that checked and wrote
  // byte by byte would leave its first two bytes behind, which the check at 0xFE would show.
  Load("code.s", S3(0x100, {1, 2, 3, 4}) + "\n" + S3(0x200, {5, 6}) + "\n" + S3(0xFE, {7, 8, 9}) + "\n" +
                     S3(0x300, {10}) + "\n");
  ASSERT_EQ(window.Boxes().size(), 1u);
  Box box = window.Boxes()[0];
  EXPECT_EQ(box.text.substr(0, box.text.find('\n')), "Section conflicted!");
  EXPECT_EQ(box.caption, "Warning");
  EXPECT_EQ(box.icon, BoxIcon::Warning);
  EXPECT_NE(box.text.find("Line 3 of"), std::string::npos) << box.text;
  EXPECT_NE(box.text.find("address 0x100"), std::string::npos) << box.text;
  EXPECT_EQ(image.m_dwCodeLen, 0x206u);
  EXPECT_EQ(DataAt(0xFE), 0) << "nothing of the clashing record is stored";
  EXPECT_EQ(DataAt(0x300), 0) << "nothing after it is read";
  EXPECT_EQ(ImageBytes(0x100, 4), std::string("\x01\x02\x03\x04", 4)) << "and the section is still placed";
}

struct DamageCase {
  const char* name;
  std::string text;
  unsigned long line;  // the offending line the warning starts with; 0: it starts with the file
  const char* says;    // what the warning says after the file's path
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedFile : public SRecordTest, public testing::WithParamInterface<DamageCase> {};

// Each file gets one warning naming it and the first offending line; the section is built as ever.
TEST_P(DamagedFile, GetsOneWarningThatNamesTheFileAndTheFirstOffendingLine) {
  Load("app.s", GetParam().text);
  ASSERT_EQ(window.Boxes().size(), 1u) << BoxTexts();
  EXPECT_EQ(window.Boxes()[0].caption, "Warning");
  const std::string line = GetParam().line ? "Line " + std::to_string(GetParam().line) + " of " : "";
  EXPECT_EQ(window.Boxes()[0].text.rfind(line + dir.File("app.s") + GetParam().says, 0), 0u) << BoxTexts();
}

const std::string kGood = S3Lines(0, Pattern(64, 4)) + S7(0) + "\n";  // four records and the end record
std::string Cut(const std::string& text, size_t at) { return text.substr(0, at); }

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    testing::Values(
        DamageCase{"Empty", "", 0, " holds no S3 data record"},
        DamageCase{"NoSRecords", Text(Pattern(3000, 5)), 0, " holds no S3 data record"},
        DamageCase{"OnlyAnEndRecord", S7(0) + "\n", 0, " holds no S3 data record"},
        DamageCase{"CutAtALineEnd", Cut(kGood, kGood.find("S7")), 0, " ends at line 4 without its S7 end record"},
        DamageCase{"DataAfterTheEndRecord", kGood + S3(0x100, {1}) + "\n", 0,
                   " ends at line 6 without its S7 end record"},
        DamageCase{"CutInARecord", Cut(kGood, kGood.find("S7") - 9), 4, " is no valid S-record: it is cut short"},
        // Cut in its address: the record would land on address 0, which the first record holds.
        DamageCase{"CutInTheLastRecordsAddress", S3(0, {1, 2, 3}) + "\nS315000", 2,
                   " is no valid S-record: it is cut short: 7 characters, where its count calls for 46.\n"
                   "Reading stops there"},
        DamageCase{"WrongChecksum", S3(0, {1}) + "\n" + Cut(S3(1, {2}), 14) + "00\n" + S7(0) + "\n", 2,
                   " is no valid S-record: its checksum is 0x00"},
        DamageCase{"FirstOfTwoDamagedLines", S3(0, {1}) + "\nS3070000010G0000\nS30700000200\n" + S7(0) + "\n", 2,
                   " is no valid S-record: character 12, 'G', is not a hex digit"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(SRecordTest, ACutLastRecordIsNoConflict) {
  // The missing digits make the address read as 0, which the first record already holds; the
  // overlap must not be reported in place of the cut. The three data bytes and the header give 7.
  Load("app.s", S3(0, {1, 2, 3}) + "\nS315000");
  EXPECT_EQ(BoxTexts().find("Section conflicted"), std::string::npos) << BoxTexts();
  EXPECT_NE(BoxTexts().find("Line 2 of " + dir.File("app.s") + " is no valid S-record"), std::string::npos);
  EXPECT_EQ(image.m_dwCodeLen, 7u) << "the records before it form the section";
}

struct PastEndCase {
  const char* name;
  std::string record;
  bool refused;
};
void PrintTo(const PastEndCase& c, std::ostream* os) { *os << c.name; }

class BufferEnd : public SRecordTest, public testing::WithParamInterface<PastEndCase> {};

// Data may reach 0x7FFFB: the header before it and the tag after it still fit the 512 KiB buffer.
TEST_P(BufferEnd, DataPastItStopTheReadingWithAWarningThatNamesTheLine) {
  Load("code.s", S3(0x10, {0x42}) + "\n" + GetParam().record + "\n" + S3(0x20, {0x43}) + "\n" + S7(0) + "\n");
  if (!GetParam().refused) {
    EXPECT_EQ(BoxTexts(), "");
    EXPECT_EQ(image.m_dwCodeLen, 0x7FFFFu);
    EXPECT_EQ(image.m_pSectionBuf[0x7FFFF], 'C');
    return;
  }
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Warning");
  EXPECT_NE(window.Boxes()[0].text.find("Line 2 of " + dir.File("code.s")), std::string::npos) << BoxTexts();
  EXPECT_EQ(image.m_dwCodeLen, 0x15u) << "the record before it forms the section";
  EXPECT_EQ(DataAt(0x20), 0);
}

// An S7 record holds no data, but its address counts for the length, so 0x90000 must be stopped
// too. The count of "-1" has to end the reading as well, not be skipped like a count below five.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferEnd,
    testing::Values(PastEndCase{"EndingAt7FFFB", S3(0x7FFF0, Pattern(11)), false},
                    PastEndCase{"EndingAt7FFFC", S3(0x7FFF0, Pattern(12)), true},
                    PastEndCase{"BeyondTheBuffer", S3(0xFFFF0, Pattern(16)), true},
                    PastEndCase{"EntryPastTheEnd", S7(0x90000), true},
                    PastEndCase{"NegativeCount", "S3-1000001000000", true}),
    [](const testing::TestParamInfo<PastEndCase>& info) { return std::string(info.param.name); });

TEST_F(SRecordTest, ASecondFileStartsFromTheFirstOnesLength) {
  // The carried length acts as the starting end of data and gets four added: 0x2004 becomes
  // 0x2008, since the one byte at address 8 ends far below. In c.s the data end at 0x3001, above
  // the carried length, so 0x3005 follows from the file alone.
  Load("a.s", S3Lines(0, Pattern(0x2000)));
  EXPECT_EQ(image.m_dwCodeLen, 0x2004u);
  // (A byte at address 8 keeps the loader's first 4 KiB where they are.)
  Load("b.s", S3(0x8, {1}) + "\n");
  EXPECT_EQ(image.m_dwCodeLen, 0x2008u);
  EXPECT_EQ(DataAt(0), 0) << "the section buffer is cleared between files";
  Load("c.s", S3(0x8, {1}) + "\n" + S3(0x3000, {1}) + "\n");
  EXPECT_EQ(image.m_dwCodeLen, 0x3005u);
}

TEST_F(SRecordTest, ALengthCarriedOverNeverPushesTheTagPastTheBuffer) {
  Load("a.s", S3(0x7FFF0, Pattern(11)) + "\n");
  ASSERT_EQ(image.m_dwCodeLen, 0x7FFFFu);
  Load("b.s", S3(0x40, {1}) + "\n");
  // Adding four to the carried 0x7FFFF would give 0x80003, and the tag would be written behind the
  // buffer. The length is held at 0x7FFFF, so the tag takes the last byte.
  EXPECT_EQ(image.m_dwCodeLen, 0x7FFFFu);
  EXPECT_EQ(image.m_pSectionBuf[0x7FFFF], 'C');
}

// ---- srec_cat as an independent oracle -----------------------------------------------------

// What srec_cat makes of the file as a binary from address 0 (holes as zeros), moved down by
// `offset`.
Bytes SrecCatBinary(const TempDir& dir, const std::string& path, uint32_t offset = 0) {
  std::string out = dir.File("oracle.bin");
  std::vector<std::string> argv = {"srec_cat", path};
  if (offset) argv.insert(argv.end(), {"-offset", "-" + std::to_string(offset)});
  argv.insert(argv.end(), {"-o", out, "-binary"});
  CommandResult r = RunCommand(argv);
  // This is an EXPECT because the ASSERT macros return without a value and do not compile in a
  // function that returns one. The caller checks that the result is not empty.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string bytes = ReadFile(out);
  return Bytes(bytes.begin(), bytes.end());
}

// Non-overlapping records of 1 to 40 bytes in [from, to), in shuffled order, with holes.
std::string ShuffledRecords(uint32_t from, uint32_t to, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> records;
  for (uint32_t at = from; at < to;) {
    // The length is cut at `to`, so the data stay inside the range; AgreesWithSrecCat relies on
    // this to keep its loaders short and its code below 0x30000.
    uint32_t len = std::min<uint32_t>(1 + rng() % 40, to - at);
    // About one record in five is left out, which makes holes. The pattern is seeded with the
    // address, so a record stored at another place is likely to show up as different bytes.
    if (rng() % 5 != 0) records.push_back(S3(at, Pattern(len, at)) + "\n");
    at += len + (rng() % 3 == 0 ? rng() % 64 : 0);
  }
  std::shuffle(records.begin(), records.end(), rng);
  std::string text = "S00F000068656C6C6F202020202000003C\n";
  for (const std::string& r : records) text += r;
  return text + S7(from) + "\n";
}

struct OracleCase {
  const char* name;
  std::string file;  // an S-record text, or the path of a file made by the build
  uint32_t gap;      // the leading gap the reader removes
};
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class AgreesWithSrecCat : public SRecordTest, public testing::WithParamInterface<OracleCase> {};

TEST_P(AgreesWithSrecCat, OnTheDataOfTheCodeRegion) {
  const OracleCase& c = GetParam();
  std::string path = c.file[0] == '/' ? c.file : dir.Write("code.s", c.file);
  Bytes expected = SrecCatBinary(dir, path, c.gap);
  ASSERT_FALSE(expected.empty());

  image.LoadImage(path);
  EXPECT_EQ(BoxTexts(), "");
  EXPECT_TRUE(window.ErrorTexts().empty());
  const uint32_t n = image.m_dwCodeLen;
  ASSERT_EQ(n - 4, expected.size()) << "the section ends where the data end";
  // srec_cat knows nothing of the patches, so for code they are applied to its output before the
  // comparison. A loader keeps those bytes.
  if (n >= CFlashImage::kLoaderLimit) {
    expected[0x17C] = 0;
    PutBigEndian32(&expected[0x194], n);
  }
  EXPECT_TRUE(ImageBytes(0, n - 4) == Text(expected));
  EXPECT_EQ(image.m_pSectionBuf[n], n < CFlashImage::kLoaderLimit ? 'P' : 'C');
}

// The ranges pick the reader's paths: data below 0x3F00 give a loader, data up to 0x2FF00 give
// code that still fits its region. Loader has data from address 0, which keeps the gap from being
// removed; LoaderAboveItsGap starts at 0x1000, so 0x1000 comes off on both sides. CodeAboveAHole
// starts at 0x8000 and is not moved, as code keeps its leading hole.
INSTANTIATE_TEST_SUITE_P(
    Table, AgreesWithSrecCat,
    testing::Values(OracleCase{"Code", ShuffledRecords(0, 0x20000, 1), 0},
                    OracleCase{"CodeAboveAHole", ShuffledRecords(0x8000, 0x2FF00, 2), 0},
                    OracleCase{"Loader", S3(0, Pattern(16, 9)) + "\n" + ShuffledRecords(0x10, 0x3F00, 3), 0},
                    OracleCase{"LoaderAboveItsGap", ShuffledRecords(0x1000, 0x3800, 4), 0x1000},
                    OracleCase{"ObjcopyLoader", QR_TINY_SREC, 0},
                    OracleCase{"ObjcopyCode", QR_TINY_SREC_HIGH, 0}),
    [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::test
