// The save job and the loader header: which form is written, its size, the header's bytes and
// place, the round trip, and saves that cannot be written.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "image/image_fixture.h"

namespace qr::test {
namespace {

class SaveTest : public ImageTest {
 protected:
  std::string Save(const std::string& name = "FlashMap.bin") {
    std::string path = dir.File(name);
    image.SaveImage(path);
    return path;
  }
};

struct SizeCase {
  const char* name;
  std::function<void(SaveTest&)> load;
  size_t size;
  bool warning;  // "Unexpected save file size!"
  // The last byte tells the written form: 'C' or 'P' is the tag of a lone section, while an image
  // ends with the low byte of its logo entry, 0x00 of 0x48000 or 0xFF when no logo was placed.
  char last;     // last byte of the file
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SaveSize : public SaveTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(SaveSize, FollowsWhatWasLoaded) {
  GetParam().load(*this);
  // Loading can raise boxes of its own, for instance because S3Lines writes no S7 end record. Only
  // boxes added by the save count.
  size_t boxesBefore = window.Boxes().size();
  std::string saved = ReadFile(Save());
  EXPECT_EQ(saved.size(), GetParam().size);
  auto boxes = window.Boxes();
  ASSERT_EQ(boxes.size(), boxesBefore + (GetParam().warning ? 1 : 0)) << BoxTexts();
  if (GetParam().warning) {
    EXPECT_EQ(boxes.back().text, "Unexpected save file size!");
    EXPECT_EQ(boxes.back().caption, "Warning");
  }
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), GetParam().last);
  EXPECT_EQ(!ReadFile(dir.File("QrPgm.h")).empty(), GetParam().last == 'P') << "a header only for a loader";
}

// A lone section takes its recorded length plus the tag: 0x30000 bytes of code give 0x30004 and so
// 0x30005 in the file. With nothing loaded the length is 0 and one byte is left. Once a font has
// been loaded too, the whole image of 0x50000 bytes is written. The refused logo moves the image
// end to 0x70000, which is not one of the flash map sizes and brings the warning.
INSTANTIATE_TEST_SUITE_P(
    Table, SaveSize,
    testing::Values(
        // The logo's own pointer-table entry ends the file.
        SizeCase{"LogoOf0x7000", [](SaveTest& t) { t.Load("logo.bin", TaggedFile(0x7000, 'E')); }, 0x50000, false, '\x00'},
        SizeCase{"OnlyAFont", [](SaveTest& t) { t.Load("font.bin", TaggedFile(0x100, 'F')); }, 0x50000, false, '\xFF'},
        SizeCase{"RefusedLogoGivesSevenBlocks",
                 [](SaveTest& t) {
                   t.Load("font.bin", TaggedFile(0x100, 'F'));
                   t.Load("logo.bin", TaggedFile(0x20000, 'E'));
                 },
                 0x70000, true, '\xFF'},
        SizeCase{"OnlyCode", [](SaveTest& t) { t.Load("code.s", S3Lines(0, Pattern(0x30000))); }, 0x30005, false, 'C'},
        SizeCase{"OnlyALoader", [](SaveTest& t) { t.Load("pgm.s", S3Lines(0, Pattern(0x800))); }, 0x805, false, 'P'},
        SizeCase{"CodeWithAFontIsSavedInTheImage",
                 [](SaveTest& t) {
                   t.Load("code.s", S3Lines(0, Pattern(0x800)));
                   t.Load("font.bin", TaggedFile(0x100, 'F'));
                 },
                 0x50000, false, '\xFF'},
        SizeCase{"NothingLoaded", [](SaveTest&) {}, 1, false, '\x00'}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(SaveTest, AWholeFlashMapLoadedAloneIsSavedAsItself) {
  // Saving has to use the recorded map length: the block count alone would give 0x50000 bytes and
  // cut this map of 0x60000 short.
  std::string map = TaggedFile(0x60000, 'Q', 4);
  Load("map.bin", map);
  EXPECT_TRUE(ReadFile(Save("again.bin")) == map);
  EXPECT_EQ(BoxTexts(), "");
}

TEST_F(SaveTest, AnImageSavedAndLoadedBackAsAFlashMapIsTheSame) {
  Load("code.s", S3Lines(0, Pattern(0x12345, 1)) + S7(0) + "\n");
  Load("font.bin", TaggedFile(0xFF00, 'F', 2));
  Load("bmp.bin", TaggedFile(0x7000, 'B', 3));
  Load("logo.bin", TaggedFile(0x7FF0, 'E', 4));
  ASSERT_EQ(BoxTexts(), "");
  ASSERT_TRUE(window.ErrorTexts().empty());
  std::string before = ImageBytes(0, CFlashImage::kImageSize);
  std::string saved = ReadFile(Save("first.bin"));
  ASSERT_EQ(saved.size(), 0x50000u);

  // After clearing, the bytes can come only from the saved file. The comparison spans the full 1
  // MiB, so the part above 0x50000 must be 0xFF again. The first save writes the image form and
  // the second the flash map form; both have to give the same bytes.
  image.ClearImage();
  image.LoadImage(dir.File("first.bin"));
  EXPECT_EQ(image.m_dwFlashMapLen, 0x50000u);
  EXPECT_TRUE(ImageBytes(0, CFlashImage::kImageSize) == before);
  EXPECT_TRUE(ReadFile(Save("second.bin")) == saved);
  EXPECT_EQ(BoxTexts(), "");
}

TEST_F(SaveTest, ASavedLoaderLoadsBackAsItself) {
  Load("pgm.s", S3Lines(0, Pattern(0x900, 6)));
  std::string saved = ReadFile(Save("pgm.bin"));
  image.ClearImage();
  image.LoadImage(dir.File("pgm.bin"));
  // 0x904 is 0x900 data bytes and the header. The first load goes through the record reader, the
  // second through the section file check, so a saved header and tag must pass that check.
  EXPECT_EQ(image.m_dwCodeLen, 0x904u);
  EXPECT_TRUE(ReadFile(Save("again.bin")) == saved);
  EXPECT_TRUE(window.ErrorTexts().empty());
}

// ---- the loader header ----------------------------------------------------------------------

std::string Values(uint32_t from, uint32_t to, const Bytes& section) {
  std::string text;
  for (uint32_t i = from; i < to; ++i) {
    char v[8];
    std::snprintf(v, sizeof v, "0x%02X,", section[i]);
    text += v;
  }
  return text;
}

struct HeaderCase {
  uint32_t n;
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // index ranges of the value lines
  bool emptyLineBeforeTheBrace;
};
std::string CaseName(const HeaderCase& c) { return "N" + std::to_string(c.n); }
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << CaseName(c); }

class LoaderHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(LoaderHeader, HasThirtyThreeValuesOnItsFirstLineAndCrLfEnds) {
  const uint32_t n = GetParam().n;
  // The extra byte stands where the section tag is; it must not appear in the header, which prints
  // n values. The first four bytes are set to n as in a real section.
  Bytes section = Pattern(n + 1, n);
  PutBigEndian32(section.data(), n);
  std::string expected = "static u8 const PgmBuffer[" + std::to_string(n) + "] =\r\n{\r\n";
  for (auto [from, to] : GetParam().lines) expected += Values(from, to, section) + "\r\n";
  // Each line was added with its line end. For n = 34 the last one is removed, since the closing
  // text brings its own; for n = 33 both remain and leave an empty line.
  if (!GetParam().emptyLineBeforeTheBrace) expected.resize(expected.size() - 2);
  expected += "\r\n};";
  EXPECT_EQ(LoaderHeaderText(section.data(), n), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderHeader,
                         testing::Values(HeaderCase{4, {{0, 4}}, false}, HeaderCase{33, {{0, 33}}, true},
                                         HeaderCase{34, {{0, 33}, {33, 34}}, false},
                                         HeaderCase{65, {{0, 33}, {33, 65}}, true},
                                         HeaderCase{100, {{0, 33}, {33, 65}, {65, 97}, {97, 100}}, false}),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return CaseName(info.param); });

TEST_F(SaveTest, ALoaderOf2052BytesGivesSixtyFiveLinesOfValues) {
  Load("pgm.s", S3Lines(0, Pattern(2048, 8)));
  std::string header = ReadFile(dir.File("QrPgm.h"));
  ASSERT_TRUE(header.empty());
  Save("pgm.bin");
  header = ReadFile(dir.File("QrPgm.h"));
  ASSERT_EQ(header.rfind("static u8 const PgmBuffer[2052] =\r\n{\r\n0x00,0x00,0x08,0x04,", 0), 0u) << header.substr(0, 80);
  ASSERT_EQ(header.substr(header.size() - 4), "\r\n};");
  std::vector<size_t> counts;
  size_t at = header.find("{\r\n") + 3;
  while (header.compare(at, 3, "};") != 0 && at < header.size()) {
    size_t end = header.find("\r\n", at);
    std::string line = header.substr(at, end - at);
    counts.push_back(line.size() / 5);
    at = end + 2;
    if (header.compare(at, 2, "};") == 0) break;
  }
  ASSERT_EQ(counts.size(), 65u);
  EXPECT_EQ(counts.front(), 33u);
  EXPECT_EQ(counts[1], 32u);
  EXPECT_EQ(counts[63], 32u);
  EXPECT_EQ(counts.back(), 3u);
}

TEST(LoaderHeaderPlace, IsTheFolderOfTheSaveFile) {
  EXPECT_EQ(LoaderHeaderPath("/home/fw/out/FlashMap.bin"), "/home/fw/out/QrPgm.h");
  EXPECT_EQ(LoaderHeaderPath("out/pgm"), "out/QrPgm.h");
  EXPECT_EQ(LoaderHeaderPath("/FlashMap.bin"), "/QrPgm.h");
  EXPECT_EQ(LoaderHeaderPath("FlashMap.bin"), "QrPgm.h") << "the current folder";
}

TEST_F(SaveTest, ASavePathWithoutAFolderPutsTheHeaderInTheCurrentFolder) {
  Load("pgm.s", S3Lines(0, Pattern(0x40, 8)));
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  image.SaveImage("pgm.bin");
  // The current folder belongs to the whole process, so it is restored before the checks; a failed
  // check cannot then carry it into later tests.
  std::filesystem::current_path(here);
  EXPECT_EQ(ReadFile(dir.File("pgm.bin")).size(), 0x45u);
  EXPECT_EQ(ReadFile(dir.File("QrPgm.h")).rfind("static u8 const PgmBuffer[68] =", 0), 0u);
}

// ---- saves that cannot be written -----------------------------------------------------------

TEST_F(SaveTest, AHeaderThatCannotBeCreatedIsToldAndTheLoaderIsStillSaved) {
  Load("pgm.s", S3Lines(0, Pattern(0x40, 8)) + S7(0) + "\n");
  // Opening a folder for writing fails, which makes the header impossible to create while the
  // loader's own file can still be written. That is why the box is a warning and not an error.
  ASSERT_EQ(mkdir(dir.File("QrPgm.h").c_str(), 0755), 0);  // a folder stands where the header goes
  std::string saved = ReadFile(Save("pgm.bin"));
  EXPECT_EQ(saved.size(), 0x45u);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Warning");
  EXPECT_NE(window.Boxes()[0].text.find(dir.File("QrPgm.h")), std::string::npos) << BoxTexts();
}

TEST_F(SaveTest, ALoaderSavedToADeviceGetsNoHeaderBesideIt) {
  Load("pgm.s", S3Lines(0, Pattern(0x40, 8)) + S7(0) + "\n");
  image.SaveImage("/dev/null");
  EXPECT_EQ(BoxTexts(), "") << "no /dev/QrPgm.h is tried";
}

TEST_F(SaveTest, ALoaderSavedAsQrPgmHIsNotReplacedByItsHeader) {
  Load("pgm.s", S3Lines(0, Pattern(0x40, 8)) + S7(0) + "\n");
  // Save file and header would have the same path here. The size of 0x45 and the final 'P' show
  // that the section survived, as the header text would be longer and end in "};".
  std::string saved = ReadFile(Save("QrPgm.h"));
  EXPECT_EQ(saved.size(), 0x45u);
  EXPECT_EQ(saved.back(), 'P');
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Warning");
  EXPECT_NE(window.Boxes()[0].text.find("header would replace it"), std::string::npos) << BoxTexts();
}

struct FailCase {
  const char* name;
  std::string path;  // relative to the temporary folder, or absolute
  const char* reason;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SaveFails : public SaveTest, public testing::WithParamInterface<FailCase> {};

TEST_P(SaveFails, WithAnErrorBoxThatNamesTheFile) {
  Load("font.bin", TaggedFile(0x100, 'F'));
  std::string path = GetParam().path[0] == '/' ? GetParam().path : dir.File(GetParam().path);
  image.SaveImage(path);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Error");
  EXPECT_NE(window.Boxes()[0].text.find(path), std::string::npos) << BoxTexts();
  EXPECT_NE(window.Boxes()[0].text.find(GetParam().reason), std::string::npos) << BoxTexts();
}

// /dev/full can be opened on Linux, but writes to it fail with ENOSPC. The error may appear only
// when buffered data is flushed, so the save must check the write and close as well as the open.
INSTANTIATE_TEST_SUITE_P(Table, SaveFails,
                         testing::Values(FailCase{"NoSuchFolder", "no/such/folder/FlashMap.bin", "No such file or directory"},
                                         FailCase{"FullDisk", "/dev/full", "No space left on device"}),
                         [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// Logo start 0xF0000: a refused logo of 0x20000 bytes makes B = 18.
TEST(SaveBeyondTheImage, IsRefusedBeforeTheFileIsTouched) {
  TempDir dir;
  RecordingWindow window;
  CFlashImage image(window);
  image.LoadFlashLayout(dir.Write("FlashAddrAssign.h", LayoutText(0xE0000, 0x8000, 0x8000)));
  image.LoadImage(dir.Write("logo.bin", TaggedFile(0x20000, 'E')));
  ASSERT_EQ(image.BlockCount(), 18u);
  // The file has contents beforehand because opening it for writing would already truncate it; the
  // block count must be checked before that.
  std::string existing = dir.Write("FlashMap.bin", "keep me");
  image.SaveImage(existing);
  // The refused logo is reported as an error text, not as a box, so the one box comes from the
  // save.
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Error");
  EXPECT_NE(window.Boxes()[0].text.find("beyond the 1 MiB flash image"), std::string::npos);
  EXPECT_EQ(ReadFile(existing), "keep me");
}

}  // namespace
}  // namespace qr::test
