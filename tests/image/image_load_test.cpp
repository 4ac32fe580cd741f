// The load job: names, whole flash maps, section files, placement and the pointer table.

#include <sys/stat.h>

#include "image/image_fixture.h"

namespace qr::test {
namespace {

constexpr char kWrongType[] = "The open file is not the right type!";

// ---- names ----------------------------------------------------------------------------------

struct NameCase {
  const char* name;
  bool accepted;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class LoadName : public ImageTest, public testing::WithParamInterface<NameCase> {};

TEST_P(LoadName, OnlyNamesEndingInBinOrSAreRead) {
  std::string name = GetParam().name;
  // The contents follow the last letter of the name, so each file would load if its name were
  // accepted. logo.bmp and code.s19 receive a valid font section, which leaves the name as the
  // sole ground for refusal.
  bool srecord = name.back() == 's' || name.back() == 'S';
  Load(name, srecord ? S3(0x10, {0xAB}) + "\n" + S7(0) + "\n" : TaggedFile(0x100, 'F'));
  if (!GetParam().accepted) {
    ASSERT_EQ(window.Boxes().size(), 1u);
    EXPECT_EQ(window.Boxes()[0].text, kWrongType);
    EXPECT_EQ(window.Boxes()[0].caption, "Error");
    EXPECT_EQ(window.Boxes()[0].icon, BoxIcon::Error);
    EXPECT_TRUE(ImageIsClear());
    EXPECT_EQ(image.m_dwFontLen + image.m_dwCodeLen, 0u);
    return;
  }
  EXPECT_EQ(BoxTexts(), "");
  if (srecord) {
    EXPECT_EQ(image.m_pFlashImage[0x10], 0xAB) << "read as S-records";
  } else {
    EXPECT_EQ(image.m_dwFontLen, 0x100u) << "read as a section file";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoadName,
                         testing::Values(NameCase{"font.bin", true}, NameCase{"FONT.BIN", true},
                                         NameCase{"fontbin", true}, NameCase{"code.s", true},
                                         NameCase{"CODE.S", true}, NameCase{"codes", true},
                                         NameCase{"logo.bmp", false}, NameCase{"code.s19", false},
                                         NameCase{"code.srec", false}, NameCase{"font.bin.txt", false}),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- whole flash maps -----------------------------------------------------------------------

struct MapCase {
  // The suffix generator below reads character 4 of the name to tell .bin from .BIN, so a name
  // here needs the form of three letters, a dot and the extension.
  const char* name;
  uint32_t length;
  bool map;       // taken as a whole flash map
  bool warning;   // "The flashmap is not the right type!"
};
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class LoadFlashMapSize : public ImageTest, public testing::WithParamInterface<MapCase> {};

TEST_P(LoadFlashMapSize, OnlyTheStandardSizesAreFlashMaps) {
  const MapCase& c = GetParam();
  std::string bytes = TaggedFile(c.length, 'F', 3);  // a font tag: refused as too large when a section
  Load(c.name, bytes);
  EXPECT_EQ(window.Boxes().size(), c.warning ? 1u : 0u) << BoxTexts();
  if (c.warning) {
    EXPECT_EQ(window.Boxes()[0].text, "The flashmap is not the right type!");
    EXPECT_EQ(window.Boxes()[0].caption, "Warning");
    EXPECT_EQ(window.Boxes()[0].icon, BoxIcon::Warning);
  }
  if (c.map) {
    EXPECT_EQ(image.m_dwFlashMapLen, c.length);
    EXPECT_TRUE(ImageBytes(0, c.length) == bytes);
    EXPECT_EQ(ImageBytes(c.length, CFlashImage::kImageSize - c.length),
              std::string(CFlashImage::kImageSize - c.length, '\xFF'));
    EXPECT_EQ(image.m_dwFontLen, 0u) << "a flash map changes no other length";
    EXPECT_TRUE(window.ErrorTexts().empty());
  } else {
    // A warned file goes on to be handled as a section, yet its size stays in m_dwFlashMapLen:
    // 0x50001 gives 0x50001, while 0x4FFFF gives 0 without a warning. The font refusal that
    // follows does not reset the length, unlike a successful placement.
    EXPECT_EQ(image.m_dwFlashMapLen, c.warning ? c.length : 0u);
    EXPECT_EQ(image.m_dwFontLen, c.length) << "placed as a section by its last byte";
    EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{"Font section is too large!"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadFlashMapSize,
    testing::Values(MapCase{"map.bin", 0x50000, true, false}, MapCase{"map.bin", 0x60000, true, false},
                    MapCase{"map.bin", 0x80000, true, false}, MapCase{"map.bin", 0x90000, true, false},
                    MapCase{"map.bin", 0xE0000, true, false}, MapCase{"map.BIN", 0x60000, true, false},
                    MapCase{"map.bin", 0x4FFFF, false, false}, MapCase{"map.bin", 0x55000, false, true},
                    MapCase{"map.bin", 0x50001, false, true}),
    [](const testing::TestParamInfo<MapCase>& info) {
      char n[40];
      std::snprintf(n, sizeof n, "%s_%X", info.param.name[4] == 'B' ? "Upper" : "Lower", info.param.length);
      return std::string(n);
    });

TEST_F(ImageTest, AFileNamedSIsNeverAFlashMap) {
  // 0x60000 is a size that would be taken as a whole map under a .bin name; here the final s sends
  // the file to the record reader. With no data the length is the four header bytes alone.
  Load("map.s", std::string(0x60000, 'x'));
  EXPECT_EQ(image.m_dwFlashMapLen, 0u);
  EXPECT_TRUE(ImageIsClear());
  EXPECT_EQ(image.m_dwCodeLen, 4u) << "an S-record file without records: an empty loader";
}

TEST_F(ImageTest, ASectionAfterAFlashMapLiesOverItAndEndsTheMapLength) {
  // The font covers 0x30000 to 0x31000 of the map. The checks on both sides of that range show
  // that a placed section changes the map locally, its pointer entry at 0x4FFF4 aside, and that
  // the image is not cleared first.
  std::string map = TaggedFile(0x60000, 'Z', 5);
  Load("map.bin", map);
  std::string font = TaggedFile(0x1000, 'F', 6);
  Load("font.bin", font);
  EXPECT_EQ(image.m_dwFlashMapLen, 0u);
  EXPECT_EQ(ImageBytes(0x30000, 0x1000), font);
  EXPECT_EQ(ImageBytes(0, 0x30000), map.substr(0, 0x30000));
  EXPECT_EQ(ImageBytes(0x31000, 0x1000), map.substr(0x31000, 0x1000));
}

// ---- placement ------------------------------------------------------------------------------

struct PlaceCase {
  const char* name;
  char tag;
  uint32_t length;  // file length
  const char* refusal;  // nullptr: placed
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlaceBound : public ImageTest, public testing::WithParamInterface<PlaceCase> {};

// Each region takes a section strictly shorter than its bound; a refused one keeps its length.
TEST_P(PlaceBound, FitsOnlyWhenStrictlyShorterThanItsRegion) {
  const PlaceCase& c = GetParam();
  // Code and loader files have a four-byte length header and a closing tag, five bytes beyond the
  // data, whereas the other sections are data whose last byte is the tag. A code file of 0x30000
  // bytes therefore carries 0x2FFFB bytes of data.
  const bool code = c.tag == 'C' || c.tag == 'P';
  std::string file = code ? SectionFile(Pattern(c.length - 5), c.tag) : TaggedFile(c.length, c.tag);
  Load("s.bin", file);
  EXPECT_EQ(BoxTexts(), "");
  uint32_t start = 0, recorded = 0;
  switch (c.tag) {
    case 'F': start = 0x30000, recorded = image.m_dwFontLen; break;
    case 'B': start = 0x40000, recorded = image.m_dwBmpLen; break;
    case 'E': start = 0x48000, recorded = image.m_dwLogoLen; break;
    default: recorded = image.m_dwCodeLen;
  }
  // The recorded code length counts the header and not the tag. This is why a file of 0x30000
  // bytes fits, with 0x2FFFF against a bound of 0x30000, and one of 0x30001 bytes does not. For
  // the other sections the tag byte counts, so a font of 0x10000 bytes is refused.
  EXPECT_EQ(recorded, code ? c.length - 1 : c.length);
  if (c.refusal) {
    EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{c.refusal});
    // A refusal writes neither the section nor its pointer-table entry, since a single changed
    // byte would fail this check. The bytes remain in the section buffer because the size is
    // judged after the file has been read.
    EXPECT_TRUE(ImageIsClear());
    EXPECT_EQ(SectionBytes(0, c.length), file) << "the file's bytes are in the section buffer";
    return;
  }
  EXPECT_TRUE(window.ErrorTexts().empty());
  if (code) {
    EXPECT_EQ(ImageBytes(0, c.length - 5), file.substr(4, c.length - 5)) << "header and tag stay out";
    EXPECT_EQ(image.m_pFlashImage[c.length - 5], 0xFF);
  } else {
    EXPECT_EQ(ImageBytes(start, c.length), file) << "the tag byte goes in too";
  }
}

// The largest accepted logo in the table is kept to 0x7FF3 bytes, so it ends at 0x4FFF3, below the
// pointer table at 0x4FFF4, and the entries do not disturb the byte comparison. Longer logos still
// fit and are tested separately.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceBound,
    testing::Values(PlaceCase{"FontJustFits", 'F', 0xFFFF, nullptr},
                    PlaceCase{"FontOfTheRegionSize", 'F', 0x10000, "Font section is too large!"},
                    PlaceCase{"BitmapJustFits", 'B', 0x7FFF, nullptr},
                    PlaceCase{"BitmapOfTheRegionSize", 'B', 0x8000, "Bitmap section is too large!"},
                    PlaceCase{"LogoJustFits", 'E', 0x7FF3, nullptr},
                    PlaceCase{"LogoUpToTheImageEnd", 'E', 0x8000, "Logo section is too large!"},
                    PlaceCase{"CodeJustFits", 'C', 0x30000, nullptr},
                    PlaceCase{"CodeOfTheRegionSize", 'C', 0x30001, "Code section is too large!"},
                    PlaceCase{"LoaderJustFits", 'P', 0x30000, nullptr},
                    PlaceCase{"EmptyLoader", 'P', 5, nullptr}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST_F(ImageTest, EachPlacedSectionWritesItsOwnPointerTableEntry) {
  Load("font.bin", TaggedFile(0x100, 'F'));
  // The table takes the last 12 bytes of the image: font, bitmap and logo start, four bytes each,
  // most significant byte first. The explicit length of 4 is needed because a string built from
  // the literal alone would end at its first zero byte.
  EXPECT_EQ(ImageBytes(0x4FFF4, 12), std::string("\x00\x03\x00\x00", 4) + std::string(8, '\xFF'))
      << "bitmap and logo entries stay 0xFF";
  Load("bmp.bin", TaggedFile(0x100, 'B'));
  Load("logo.bin", TaggedFile(0x100, 'E'));
  EXPECT_EQ(ImageBytes(0x4FFF4, 12), std::string("\x00\x03\x00\x00\x00\x04\x00\x00\x00\x04\x80\x00", 12));
}

TEST_F(ImageTest, ALogoReachingTheTableSharesItsLastBytesWithTheEntries) {
  // The logo covers 0x48000 to 0x4FFFE and its entry starts at 0x4FFFC, so the two overlap by two
  // bytes. The section is copied first and the entry written after it; the reverse order would
  // leave a broken pointer.
  std::string logo = TaggedFile(0x7FFE, 'E');
  Load("logo.bin", logo);
  EXPECT_EQ(ImageBytes(0x48000, 0x7FFC), logo.substr(0, 0x7FFC));
  EXPECT_EQ(ImageBytes(0x4FFFC, 4), std::string("\x00\x04\x80\x00", 4)) << "its entry overwrites its last two bytes";

  // A logo of 0x7FF8 bytes covers the font entry: the later placement wins.
  image.ClearImage();
  Load("font.bin", TaggedFile(0x10, 'F'));
  // 0x48000 plus 0x7FF8 is 0x4FFF8, so the logo's bytes from offset 0x7FF4 lie on the font entry
  // at 0x4FFF4. Placing a section writes that section's own entry and does not restore the others,
  // which makes the loading order matter.
  std::string longLogo = TaggedFile(0x7FF8, 'E', 9);
  Load("logo.bin", longLogo);
  EXPECT_EQ(ImageBytes(0x4FFF4, 4), longLogo.substr(0x7FF4, 4)) << "a font placed before loses its entry";
  Load("font.bin", TaggedFile(0x10, 'F'));
  EXPECT_EQ(ImageBytes(0x4FFF4, 4), std::string("\x00\x03\x00\x00", 4)) << "a font placed after wins";
}

TEST_F(ImageTest, ARefusedLogoKeepsItsLengthAndMovesThePointerTable) {
  // The refused length still decides the block count. The logo would end at 0x68000, inside the
  // seventh 64 KiB block, so the image end moves from 0x50000 to 0x70000 and the table to 0x6FFF4.
  Load("big.bin", TaggedFile(0x20000, 'E'));
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{"Logo section is too large!"});
  EXPECT_EQ(image.m_dwLogoLen, 0x20000u);
  EXPECT_EQ(image.BlockCount(), 7u);
  Load("font.bin", TaggedFile(0x10, 'F'));
  EXPECT_EQ(ImageBytes(0x6FFF4, 4), std::string("\x00\x03\x00\x00", 4));
  EXPECT_EQ(ImageBytes(0x4FFF4, 4), std::string(4, '\xFF'));
  // The next logo is checked against B = 7: it may reach up to 0x6FFFF.
  Load("logo.bin", TaggedFile(0x27FFF, 'E'));
  // The single error is the one from the first logo. The second ends at 0x6FFFF, below 0x70000, so
  // it is placed, and its entry covers its last three bytes.
  EXPECT_EQ(window.ErrorTexts().size(), 1u);
  EXPECT_EQ(ImageBytes(0x6FFFC, 4), std::string("\x00\x04\x80\x00", 4));
}

// Logo start 0xF0000: a refused logo of 0x20000 bytes would put the image end, and the pointer
// table, at 0x120000, outside the 1 MiB image.
class ImageNearTheEnd : public ImageTest {
 protected:
  ImageNearTheEnd() : ImageTest(LayoutText(0xE0000, 0x8000, 0x8000)) {}
};

TEST_F(ImageNearTheEnd, ALogoEndingAtOneMiBStillGetsItsEntry) {
  Load("logo.bin", TaggedFile(0xFFF0, 'E'));
  EXPECT_TRUE(window.ErrorTexts().empty());
  EXPECT_EQ(ImageBytes(0xFFFFC, 4), std::string("\x00\x0F\x00\x00", 4));
}

class BeyondTheImage : public ImageNearTheEnd, public testing::WithParamInterface<char> {};

TEST_P(BeyondTheImage, NoSectionIsPlacedOnceTheImageEndLiesPastOneMiB) {
  // 0xF0000 plus 0x20000 is 0x110000, 17 full blocks, and the count is one more than the full
  // blocks below the logo's end: 0x12.
  Load("big.bin", TaggedFile(0x20000, 'E'));
  ASSERT_EQ(image.BlockCount(), 0x12u);
  // For the 'E' case the new logo is small, but its place is still judged with the image end left
  // by the big one, so the message names 0x120000 for each of the three tags.
  Load("s.bin", TaggedFile(0x100, GetParam()));
  auto errors = window.ErrorTexts();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("section is not placed"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("0x120000, beyond the 1 MiB flash image"), std::string::npos) << errors[1];
  EXPECT_TRUE(ImageIsClear());
}

INSTANTIATE_TEST_SUITE_P(Tags, BeyondTheImage, testing::Values('F', 'B', 'E'));

// ---- binary code and loader files -----------------------------------------------------------

TEST_F(ImageTest, ABinaryCodeFileUsesItsOwnLengthNotOneLeftByAnEarlierFile) {
  Load("loader.s", S3Lines(0, Pattern(0x100, 2)));
  ASSERT_EQ(image.m_dwCodeLen, 0x104u);
  Bytes data = Pattern(0x2000, 4);
  // The tag decides that this is code, though 0x2004 would be a loader's length in an S-record
  // file. All 0x2000 data bytes must match, so the patches at 0x17C and 0x194 that the record
  // reader applies to code are not applied to a binary file.
  Load("code.bin", SectionFile(data, 'C'));
  EXPECT_EQ(image.m_dwCodeLen, 0x2004u);
  EXPECT_EQ(ImageBytes(0, 0x2000), std::string(data.begin(), data.end()));
  EXPECT_TRUE(window.ErrorTexts().empty());
}

struct BinaryCase {
  const char* name;
  std::string bytes;
};
void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class NotASectionFile : public ImageTest, public testing::WithParamInterface<BinaryCase> {};

TEST_P(NotASectionFile, IsRefusedAsTheWrongTypeWithNothingRecorded) {
  Load("x.bin", GetParam().bytes);
  // In contrast to a refused name, a file whose name is accepted but whose contents are not
  // recognised is reported through ErrorTexts and raises no box.
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{kWrongType});
  EXPECT_EQ(BoxTexts(), "");
  EXPECT_EQ(image.m_dwCodeLen + image.m_dwFontLen + image.m_dwBmpLen + image.m_dwLogoLen, 0u);
  EXPECT_TRUE(ImageIsClear());
}

// CodeWithAnotherLength has 0x20 data bytes, so its length comes to 0x24, but its header says
// 0x1000. The tag alone is not enough for a code file; the header must agree with the file size.
INSTANTIATE_TEST_SUITE_P(
    Table, NotASectionFile,
    testing::Values(BinaryCase{"Empty", ""}, BinaryCase{"UnknownTag", TaggedFile(0x100, 'X')},
                    BinaryCase{"CodeWithAnotherLength", std::string("\x00\x00\x10\x00", 4) + std::string(0x20, 'a') + "C"},
                    BinaryCase{"LoaderTooShortForItsHeader", "\x00\x04P"},
                    BinaryCase{"OneTagByte", "P"}),
    [](const testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

struct OversizeCase {
  const char* name;
  char tag;
  const char* status;
};
void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class OversizeSectionFile : public ImageTest, public testing::WithParamInterface<OversizeCase> {};

// A file larger than the 512 KiB section buffer is refused before anything is read into it.
TEST_P(OversizeSectionFile, IsRefusedByItsTagBeforeAnythingIsRead) {
  Load("code.s", S3Lines(0, Pattern(0x40, 3)));  // something in the section buffer already
  std::string before = SectionBytes(0, CFlashImage::kSectionBufSize);
  Load("huge.bin", TaggedFile(CFlashImage::kSectionBufSize + 1, GetParam().tag));
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{GetParam().status});
  EXPECT_TRUE(SectionBytes(0, CFlashImage::kSectionBufSize) == before);
  // 0x44 is the earlier loader, 0x40 bytes and the header. A file refused at this stage records no
  // length, whereas a section refused at placement keeps its own.
  EXPECT_EQ(image.m_dwCodeLen, 0x44u);
  EXPECT_EQ(image.m_dwFontLen + image.m_dwBmpLen + image.m_dwLogoLen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OversizeSectionFile,
                         testing::Values(OversizeCase{"Font", 'F', "Font section is too large!"},
                                         OversizeCase{"Logo", 'E', "Logo section is too large!"},
                                         OversizeCase{"Code", 'C', "Code section is too large!"},
                                         OversizeCase{"NoTag", 'q', kWrongType}),
                         [](const testing::TestParamInfo<OversizeCase>& info) { return std::string(info.param.name); });

// (A binary file of exactly 512 KiB is a whole flash map.)
TEST_F(ImageTest, ASectionFileThatFillsTheSectionBufferIsRead) {
  // The tag of a file of 0x7FFFF bytes is at offset 0x7FFFE. The font is then refused by its
  // region, not by the buffer, which is why its length is recorded here and not in
  // OversizeSectionFile.
  Load("font.bin", TaggedFile(CFlashImage::kSectionBufSize - 1, 'F'));
  EXPECT_EQ(window.ErrorTexts(), std::vector<std::string>{"Font section is too large!"});
  EXPECT_EQ(image.m_dwFontLen, CFlashImage::kSectionBufSize - 1);
  EXPECT_EQ(image.m_pSectionBuf[CFlashImage::kSectionBufSize - 2], 'F');
}

// ---- files that cannot be read --------------------------------------------------------------

struct UnreadableCase {
  const char* name;
  const char* file;
  bool directory;
  const char* reason;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFile : public ImageTest, public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFile, GivesAnErrorBoxWithTheReasonAndChangesNothing) {
  std::string map = TaggedFile(0x50000, 'F', 8);
  Load("map.bin", map);
  Load("font.bin", TaggedFile(0x100, 'F'));
  const uint32_t fontLen = image.m_dwFontLen, mapLen = image.m_dwFlashMapLen, codeLen = image.m_dwCodeLen;
  std::string imageBefore = ImageBytes(0, CFlashImage::kImageSize);
  std::string sectionBefore = SectionBytes(0, CFlashImage::kSectionBufSize);

  std::string path = dir.File(GetParam().file);
  if (GetParam().directory) {
    // On Linux fopen can open a folder for reading and only the read fails, so a check of the open
    // alone would not catch these cases.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  image.LoadImage(path);

  ASSERT_EQ(window.Boxes().size(), 1u);
  const Box box = window.Boxes()[0];
  EXPECT_EQ(box.caption, "Error");
  EXPECT_NE(box.text.find(path), std::string::npos) << box.text;
  EXPECT_NE(box.text.find(GetParam().reason), std::string::npos) << box.text;
  EXPECT_TRUE(ImageBytes(0, CFlashImage::kImageSize) == imageBefore);
  EXPECT_TRUE(SectionBytes(0, CFlashImage::kSectionBufSize) == sectionBefore);
  EXPECT_EQ(image.m_dwFontLen, fontLen);
  EXPECT_EQ(image.m_dwFlashMapLen, mapLen);
  EXPECT_EQ(image.m_dwCodeLen, codeLen);
  EXPECT_TRUE(window.ErrorTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFile,
    testing::Values(UnreadableCase{"MissingBin", "missing.bin", false, "No such file or directory"},
                    UnreadableCase{"MissingS", "missing.s", false, "No such file or directory"},
                    UnreadableCase{"FolderNamedBin", "folder.bin", true, "is a directory"},
                    UnreadableCase{"FolderNamedS", "folder.s", true, "is a directory"}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::test
