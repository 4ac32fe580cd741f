/*
 * Reads and writes single settings of INI files laid in a temporary folder that each test makes
 * for itself, so the tests share no state and need no order. Most of the read checks pass a
 * default that differs from the stored value, which shows where a result came from. The write
 * checks compare the whole file as bytes: a lost space, a changed line break or a moved line fails
 * them. Where a write must be refused, the old content has to be there afterwards, or no file at
 * all.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qr {
namespace {

using test::ReadFile;
using test::TempDir;

TEST(Profile, ReadsGiveTheDefaultWhenFileSectionKeyOrValueIsMissing) {
  TempDir dir;
  std::string ini = dir.Write("QR7430.ini", "[COM]\nportno=3\nempty=\n");
  EXPECT_EQ(GetPrivateProfileInt("COM", "portno", 9, dir.File("absent.ini")), 9);
  EXPECT_EQ(GetPrivateProfileInt("SETUP", "portno", 9, ini), 9);
  EXPECT_EQ(GetPrivateProfileInt("COM", "baudrate", 9, ini), 9);
  // A key with nothing after its equals sign counts as missing: the result is 9, not 0.
  EXPECT_EQ(GetPrivateProfileInt("COM", "empty", 9, ini), 9);
  EXPECT_EQ(GetPrivateProfileString("COM", "baudrate", "dflt", ini), "dflt");
  // Reading the stored 3 shows that the defaults above come from the missing parts, not from a
  // file that cannot be read.
  EXPECT_EQ(GetPrivateProfileInt("COM", "portno", 9, ini), 3);
}

TEST(Profile, SectionsAndKeysMatchWhateverTheirCase) {
  TempDir dir;
  std::string ini = dir.Write("a.ini",
                              "; settings\r\n[Com]\r\n  PortNo = 4  \r\nportno=5\r\n[DEVICES]\r\n"
                              "com1 = \"/dev/ttyS0\"\r\nnumber=12abc\r\nnegative=-2\r\n");
  EXPECT_EQ(GetPrivateProfileInt("COM", "portno", 0, ini), 4) << "the first of two keys wins";
  EXPECT_EQ(GetPrivateProfileString("devices", "COM1", "", ini), "/dev/ttyS0");
  // The digits before the first other character count: 12abc gives 12, neither the default nor an
  // error.
  EXPECT_EQ(GetPrivateProfileInt("devices", "number", 0, ini), 12);
  EXPECT_EQ(GetPrivateProfileInt("devices", "negative", 0, ini), -2);
}

TEST(Profile, WriteChangesOnlyTheValueAndKeepsEveryOtherByte) {
  TempDir dir;
  const std::string before =
      "; written by hand\r\n[COM]\r\nportno = 1\r\n\r\n[SETUP]\r\n  Crystal=2 ; odd spacing\r\n\r\n";
  std::string ini = dir.Write("a.ini", before);
  ASSERT_TRUE(WritePrivateProfileString("com", "PORTNO", "5", ini));
  // Everything after the equals sign is replaced, the space there included, while the space before
  // it stays: "portno = 1" becomes "portno =5". The key keeps the file's spelling, not the
  // caller's PORTNO.
  EXPECT_EQ(ReadFile(ini),
            "; written by hand\r\n[COM]\r\nportno =5\r\n\r\n[SETUP]\r\n  Crystal=2 ; odd spacing\r\n\r\n");
  EXPECT_EQ(GetPrivateProfileInt("COM", "portno", 0, ini), 5);
}

TEST(Profile, NewKeyGoesAfterTheLastLineOfItsSection) {
  TempDir dir;
  std::string ini = dir.Write("a.ini", "[COM]\nportno=1\n; note\n\n[SETUP]\ncrystal=2\n");
  // The note belongs to the section, so parity goes below it, but above the blank line that sets
  // the next section apart.
  ASSERT_TRUE(WritePrivateProfileString("COM", "parity", "0", ini));
  EXPECT_EQ(ReadFile(ini), "[COM]\nportno=1\n; note\nparity=0\n\n[SETUP]\ncrystal=2\n");
  ASSERT_TRUE(WritePrivateProfileString("SETUP", "flash", "1", ini));
  EXPECT_EQ(ReadFile(ini), "[COM]\nportno=1\n; note\nparity=0\n\n[SETUP]\ncrystal=2\nflash=1\n");
}

TEST(Profile, NewSectionGoesAtTheEndAndALastLineWithoutBreakGetsOne) {
  TempDir dir;
  std::string ini = dir.Write("a.ini", "[COM]\r\nportno=1");
  // Without a break added first, the new header would be glued to portno=1. The added lines end in
  // CR LF like the file's first line.
  ASSERT_TRUE(WritePrivateProfileString("SETUP", "crystal", "4", ini));
  EXPECT_EQ(ReadFile(ini), "[COM]\r\nportno=1\r\n[SETUP]\r\ncrystal=4\r\n");
}

// Found by the settings file's fuzzer: a key added inside the file gave its last line a break.
TEST(Profile, AKeyAddedInsideTheFileLeavesALastLineWithoutBreakAsItIs) {
  TempDir dir;
  std::string ini = dir.Write("a.ini", "[DEVICES]\ncom2=/dev/ttyS0\n\n[Other]\nx=1");
  ASSERT_TRUE(WritePrivateProfileString("DEVICES", "com1", "/dev/ttyUSB3", ini));
  EXPECT_EQ(ReadFile(ini), "[DEVICES]\ncom2=/dev/ttyS0\ncom1=/dev/ttyUSB3\n\n[Other]\nx=1");
}

TEST(Profile, FileIsCreatedOnTheFirstWrite) {
  TempDir dir;
  std::string ini = dir.File("new.ini");
  ASSERT_TRUE(WritePrivateProfileString("COM", "portno", "2", ini));
  EXPECT_EQ(ReadFile(ini), "[COM]\nportno=2\n");
}

TEST(Profile, WriteThatCannotBeMadeChangesNothing) {
  TempDir dir;
  EXPECT_FALSE(WritePrivateProfileString("COM", "portno", "2", dir.File("no/such/folder/a.ini")));
  // Looks at the topmost missing folder, so a path made only in part would fail too.
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
}

TEST(Profile, WriteThroughASymlinkKeepsTheLink) {
  TempDir dir;
  std::string real = dir.Write("real.ini", "[COM]\nportno=1\n");
  std::filesystem::create_symlink(real, dir.File("link.ini"));
  // Putting a new file in place of the given path would leave a plain file at link.ini and the old
  // value in real.ini; the two checks below catch both.
  ASSERT_TRUE(WritePrivateProfileString("COM", "portno", "7", dir.File("link.ini")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.ini")));
  EXPECT_EQ(ReadFile(real), "[COM]\nportno=7\n");
}

struct LineBreakCase {
  const char* name;
  // Strings rather than char pointers, because one case holds a NUL byte, which would end a C
  // string early.
  std::string section, key, value;
};
void PrintTo(const LineBreakCase& c, std::ostream* os) { *os << c.name; }

class LineBreakInAWrite : public testing::TestWithParam<LineBreakCase> {};

// A folder's name may hold line breaks: written raw, the lines after them would be read as
// sections and keys of their own. Such a write is refused, and the file stays as it was.
TEST_P(LineBreakInAWrite, IsRefusedAndTheFileStaysAsItWas) {
  TempDir dir;
  const std::string before = "[COM]\nportno=1\n";
  const std::string ini = dir.Write("QR7430.ini", before);
  const LineBreakCase& c = GetParam();
  EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, ini));
  EXPECT_EQ(ReadFile(ini), before);
  EXPECT_EQ(GetPrivateProfileString("DEVICES", "com1", "none", ini), "none");
}

// The NUL case gives its length, 9, since the literal would otherwise stop after "/tmp/a". In the
// last case the section, set raw between brackets, would become two headers, [COM] and [DEVICES],
// and com1 would land under the second.
INSTANTIATE_TEST_SUITE_P(
    Table, LineBreakInAWrite,
    testing::Values(LineBreakCase{"LineFeedInAValue", "UPDATE", "firmwarefolder", "/tmp/evil\n[DEVICES]\ncom1=/dev/null\n[x/"},
                    LineBreakCase{"CarriageReturnInAValue", "UPDATE", "firmwarefolder", "/tmp/evil\r[DEVICES]\rcom1=/dev/null/"},
                    LineBreakCase{"NulInAValue", "UPDATE", "firmwarefolder", std::string("/tmp/a\0b/", 9)},
                    LineBreakCase{"LineFeedInAKey", "DEVICES", "x\ncom1", "/dev/null"},
                    LineBreakCase{"LineFeedInASection", "COM]\n[DEVICES", "com1", "/dev/null"}),
    [](const testing::TestParamInfo<LineBreakCase>& info) { return std::string(info.param.name); });

// A settings file its owner made read-only stays that very file: not replaced by a new one (a
// hard link to it would split off), nor changed.
TEST(Profile, AReadOnlyFileIsLeftAsItIs) {
  TempDir dir;
  const std::string before = "[COM]\nbaudrate=0\n";
  const std::string ini = dir.Write("QR7430.ini", before);
  std::filesystem::create_hard_link(ini, dir.File("kept.ini"));
  std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  EXPECT_TRUE(IsReadOnlySettingsFile(ini));
  EXPECT_FALSE(WritePrivateProfileString("COM", "baudrate", "4", ini));
  EXPECT_EQ(ReadFile(ini), before);
  // A new file renamed over the old one would leave kept.ini alone with the old content: the two
  // names would no longer be one file, and the link count would drop to 1.
  EXPECT_TRUE(std::filesystem::equivalent(ini, dir.File("kept.ini")));
  EXPECT_EQ(std::filesystem::hard_link_count(ini), 2u);
  EXPECT_FALSE(IsReadOnlySettingsFile(dir.File("absent.ini")));
}

}  // namespace
}  // namespace qr
