// qr7430-flash image, run as the user runs it: exit statuses, what it prints, and what it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "image/flash_image.h"
#include "support/firmware_choice.h"
#include "support/recording_window.h"
#include "support/run_command.h"
#include "support/srecord_text.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

// The four sizes add up to 0x30000 + 0x10000 + 0x8000 + 0x8000 = 0x50000, the length a whole flash
// map must have below. Changing one means changing that expectation, and the sizes of the files
// meant to overflow.
constexpr char kLayout[] =
    "#define CodeBufSize 0x00030000\n#define FontBufSize 0x00010000\n#define BmpBufSize 0x00008000\n"
    "#define EsLogoPicBufSize 0x00008000\n";

// The last byte is overwritten, not appended, so the result keeps n bytes; n must be at least 1,
// since back() of an empty buffer is undefined. The tag tells the engine what a .bin holds: the
// tests use 'F' for the font, 'E' for the logo and 'B' for a whole map.
std::string Tagged(size_t n, char tag, uint32_t seed = 3) {
  Bytes b = Pattern(n, seed);
  b.back() = static_cast<uint8_t>(tag);
  return std::string(b.begin(), b.end());
}

// Each test gets a new fixture and so a new folder with its own layout and firmware files; nothing
// written by one case reaches the next.
class FlashImageCommand : public testing::Test {
 protected:
  FlashImageCommand() {
    dir.Write("Lib/FlashAddrAssign.h", kLayout);
    dir.Write("app.s", S3Lines(0, Pattern(0x9000, 1)) + S7(0) + "\n");
    dir.Write("pgm.s", S3Lines(0, Pattern(0x600, 2)) + S7(0) + "\n");
    dir.Write("font.bin", Tagged(0x2000, 'F'));
    dir.Write("logo.bin", Tagged(0x1000, 'E'));
  }

  // Runs in the temporary folder, with its Lib folder.
  CommandResult Image(std::vector<std::string> args) {
    // The options go in front of the caller's arguments. The command starts in the temporary
    // folder, so the tests can give bare file names and expect the same bare names in the
    // messages.
    args.insert(args.begin(), {QR7430_FLASH, "image", "--lib", dir.File("Lib")});
    return RunCommand(args, dir.Path());
  }

  // What the engine itself saves for the same files: the window's result.
  std::string EngineSave(const std::vector<std::string>& files) {
    // Runs the engine inside the test process, with no command line involved, so the bytes
    // compared with the command's output come from a separate route. It leaves engine.bin in the
    // test's folder.
    RecordingWindow window;
    CFlashImage image(window);
    ChooseFirmware(image, dir, files);
    image.SaveImage(dir.File("engine.bin"));
    return ReadFile(dir.File("engine.bin"));
  }

  TempDir dir;
};

TEST_F(FlashImageCommand, AssemblesTheFilesAsTheWindowDoesAndLogsThem) {
  CommandResult r = Image({"-o", "FlashMap.bin", "app.s", "font.bin", "logo.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "----Include Files:\napp.s\nfont.bin\nlogo.bin\n----Save Files To:\nFlashMap.bin\n");
  EXPECT_EQ(r.err, "");
  std::string saved = ReadFile(dir.File("FlashMap.bin"));
  EXPECT_EQ(saved.size(), 0x50000u);
  // Compared as a bool, since EXPECT_EQ would print both images of 327680 bytes on a mismatch.
  EXPECT_TRUE(saved == EngineSave({"app.s", "font.bin", "logo.bin"}));
  // The header belongs to a loader; a flash map must not leave one behind.
  EXPECT_FALSE(std::ifstream(dir.File("QrPgm.h")).good());
}

TEST_F(FlashImageCommand, WritesALoadersHeaderBesideTheOutput) {
  for (std::string out : {"pgm.bin", "sub/pgm.bin"}) {
    // Writing a placeholder makes the folder sub, because the command does not create missing
    // folders for OUT.
    dir.Write("sub/placeholder", "");
    CommandResult r = Image({"-o", out, "pgm.s"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string folder = out.find('/') == std::string::npos ? "" : "sub/";
    // The loader's 0x600 (1536) bytes become a file of 0x605 (1541), while the array in the header
    // is declared with 1540, one fewer than the file. The header is looked for in OUT's own
    // folder, so the one from the first round cannot satisfy the second.
    EXPECT_EQ(ReadFile(dir.File(out)).size(), 0x605u);
    EXPECT_EQ(ReadFile(dir.File(folder + "QrPgm.h")).rfind("static u8 const PgmBuffer[1540] =\r\n{\r\n", 0), 0u) << out;
  }
}

// The build ships no layout (it comes with the firmware), so the one looked for beside the program
// is missing, and a section cannot be placed without it.
TEST_F(FlashImageCommand, LooksForTheLayoutInTheLibFolderBesideTheProgram) {
  // Started without Image(), which would pass --lib and hide the default folder.
  CommandResult r = RunCommand({QR7430_FLASH, "image", "-o", "FlashMap.bin", "font.bin"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  std::string program = QR7430_FLASH;
  std::string besideProgram = program.substr(0, program.rfind('/')) + "/Lib/FlashAddrAssign.h";
  EXPECT_EQ(r.err.rfind("Warning: Cannot read the flash layout file\n  " + besideProgram + "\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Error: Font section is too large!"), std::string::npos) << r.err;
}

// One row of the table: name becomes the test's suffix, so it may hold only letters, digits and
// underscores.
struct FailureCase {
  const char* name;
  std::vector<std::string> files;
  const char* err;   // the start of the report on standard error
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingRun : public FlashImageCommand, public testing::WithParamInterface<FailureCase> {};

// Whatever was reported while loading, OUT is not touched: a good image from before stays.
TEST_P(FailingRun, EndsWithStatusOneTellsWhyAndLeavesOutAlone) {
  // The first record fills 0x100 and 0x101, so the second, at 0x101, overlaps it by one byte.
  dir.Write("clash.s", S3(0x100, {1, 2}) + "\n" + S3(0x101, {3}) + "\n");
  dir.Write("cut.s", S3(0x100, {1}) + "\n" + S3(0x7FFF0, Pattern(16)) + "\n");
  // Exactly FontBufSize: a file of the section's full size is already expected to be refused.
  dir.Write("big.bin", Tagged(0x10000, 'F'));
  // 0x5000 bytes more than the 0x50000 that the layout's sections add up to.
  dir.Write("map.bin", Tagged(0x55000, 'B'));
  dir.Write("empty.bin", "");
  // The count 07 covers four address bytes, two data bytes and the checksum. 07 + 01 + A1 + A2 is
  // 0x14B; the low byte 4B inverted gives B4, so the FF written here is wrong.
  dir.Write("damaged.s", "S30700000100A1A2FF\n" + S7(0) + "\n");
  dir.Write("FlashMap.bin", "the old, good image");
  std::vector<std::string> args = {"-o", "FlashMap.bin"};
  args.insert(args.end(), GetParam().files.begin(), GetParam().files.end());
  CommandResult r = Image(args);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 matches only at the start, so the cause must be the first thing
  // reported; the closing line checked next may come anywhere after it.
  EXPECT_EQ(r.err.rfind(GetParam().err, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Error: Nothing was written to FlashMap.bin: the firmware files did not load cleanly.\n"),
            std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir.File("FlashMap.bin")), "the old, good image");
  EXPECT_EQ(r.out.find("----Save Files To:"), std::string::npos) << r.out;
}

// Neither missing.s nor font.txt is ever written. The first gets a read error, the second a type
// error, which shows that the name's ending is judged before the file is opened.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingRun,
    testing::Values(FailureCase{"Conflicted", {"clash.s"}, "Warning: Section conflicted!\n  Line 2 of"},
                    FailureCase{"CutShort", {"cut.s"}, "Warning: Line 2 of"},
                    FailureCase{"SectionTooLarge", {"app.s", "big.bin"}, "Error: Font section is too large!\n"},
                    FailureCase{"Missing", {"app.s", "missing.s"}, "Error: Cannot read missing.s: No such file"},
                    FailureCase{"WrongName", {"font.txt"}, "Error: The open file is not the right type!\n"},
                    FailureCase{"FlashMapSize", {"map.bin"}, "Warning: The flashmap is not the right type!\n"},
                    FailureCase{"EmptyFile", {"empty.bin"}, "Error: The open file is not the right type!\n"},
                    FailureCase{"DamagedRecord", {"damaged.s"},
                                "Warning: Line 1 of damaged.s is no valid S-record: its checksum is 0xFF, where its "
                                "bytes call for 0xB4.\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// font.bin loads cleanly, so the write alone fails. The whole of standard error is compared: the
// line about files that did not load must not appear here.
TEST_F(FlashImageCommand, AnOutputThatCannotBeWrittenEndsWithStatusOne) {
  CommandResult r = Image({"-o", "no/such/folder/FlashMap.bin", "font.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot write no/such/folder/FlashMap.bin: No such file or directory.\n");
}

TEST_F(FlashImageCommand, AMissingLayoutIsReportedAndFailsTheRun) {
  CommandResult r = RunCommand({QR7430_FLASH, "image", "--lib", dir.File("nowhere"), "-o", "x.bin", "font.bin"},
                               dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Warning: Cannot read the flash layout file", 0), 0u) << r.err;
}

// The arguments include the subcommand, because the table covers update as well as image.
struct IrregularCase {
  const char* name;
  std::vector<std::string> args;  // after the program; "{dir}" stands for the test's folder
  const char* err;                // the start of standard error, "{dir}" as above
};
void PrintTo(const IrregularCase& c, std::ostream* os) { *os << c.name; }

class IrregularInput : public FlashImageCommand, public testing::WithParamInterface<IrregularCase> {};

// A FIFO or a device where a file is read would hold the command for ever (or fill the memory):
// each is refused at once through the report its file's kind gets.
TEST_P(IrregularInput, IsRefusedAtOnceWithStatusOne) {
  // Nobody opens the other end, so a plain blocking open for reading would never return.
  ASSERT_EQ(mkfifo(dir.File("fifo.s").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder.bin"));
  // The link has a .bin name, which gets it past the check of the ending, and leads to a device
  // that never reaches an end of file.
  std::filesystem::create_symlink("/dev/zero", dir.File("zero.bin"));
  dir.Write("FifoLib/placeholder", "");
  ASSERT_EQ(mkfifo(dir.File("FifoLib/FlashAddrAssign.h").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.File("FolderLib/FlashAddrAssign.h"));
  // This folder has a good layout, leaving the settings file as its one irregular entry.
  dir.Write("IniLib/FlashAddrAssign.h", kLayout);
  ASSERT_EQ(mkfifo(dir.File("IniLib/QR7430.ini").c_str(), 0600), 0);
  // Replaces every "{dir}", five characters long, searching from the start each time; it ends
  // because the folder's path does not contain that text itself.
  auto place = [&](std::string text) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.Path());
    return text;
  };
  std::vector<std::string> argv = {QR7430_FLASH};
  for (const std::string& a : GetParam().args) argv.push_back(place(a));
  // The wait is limited to 30 seconds, since a command that did open a FIFO would block.
  CommandResult r = StartedCommand(argv, dir.Path()).Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind(place(GetParam().err), 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IrregularInput,
    testing::Values(
        IrregularCase{"FirmwareFifo", {"image", "--lib", "Lib", "-o", "out.bin", "fifo.s"},
                      "Error: Cannot read fifo.s: is not a regular file.\n"},
        IrregularCase{"FirmwareFolder", {"image", "--lib", "Lib", "-o", "out.bin", "folder.bin"},
                      "Error: Cannot read folder.bin: is a directory.\n"},
        IrregularCase{"FirmwareDevice", {"image", "--lib", "Lib", "-o", "out.bin", "zero.bin"},
                      "Error: Cannot read zero.bin: is not a regular file.\n"},
        IrregularCase{"LayoutFifo", {"image", "--lib", "{dir}/FifoLib", "-o", "out.bin", "font.bin"},
                      "Warning: Cannot read the flash layout file\n  {dir}/FifoLib/FlashAddrAssign.h\n"
                      "  (is not a regular file)."},
        IrregularCase{"LayoutFolder", {"image", "--lib", "{dir}/FolderLib", "-o", "out.bin", "font.bin"},
                      "Warning: Cannot read the flash layout file\n  {dir}/FolderLib/FlashAddrAssign.h\n"
                      "  (is a directory)."},
        IrregularCase{"SettingsFifo",
                      {"update", "--port", "7", "--crystal", "27M", "--lib", "{dir}/IniLib", "font.bin"},
                      "Error: Can't open port!\n  {dir}/IniLib/QR7430.ini: is not a regular file"}),
    [](const testing::TestParamInfo<IrregularCase>& info) { return std::string(info.param.name); });

// A file name is the user's text: an escape sequence in it would act on the terminal.
TEST_F(FlashImageCommand, ControlCharactersInNamesAreShownEscaped) {
  // The bytes 0x1B and 0x07 must each come out as four visible characters, such as \x1B. No such
  // file exists, so the name is printed twice, in the log and in the error. A hex escape takes in
  // all hex digits that follow, so the character after it must not be one.
  const std::string name = "fw\x1B]0;owned\x07.s";
  CommandResult r = Image({"-o", "FlashMap.bin", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "----Include Files:\nfw\\x1B]0;owned\\x07.s\n");
  EXPECT_EQ(r.err.rfind("Error: Cannot read fw\\x1B]0;owned\\x07.s: No such file or directory.\n", 0), 0u) << r.err;
  CommandResult usage = RunCommand({QR7430_FLASH, "image", "--\x1B[2J"});
  EXPECT_EQ(usage.err.rfind("Error: unknown option \"--\\x1B[2J\".\n", 0), 0u) << usage.err;
  CommandResult command = RunCommand({QR7430_FLASH, "\x1B[2J"});
  EXPECT_EQ(command.err.rfind("Error: unknown command \"\\x1B[2J\".\n", 0), 0u) << command.err;
}

// err leaves out the "Error: " that the test puts in front.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* err;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageError : public FlashImageCommand, public testing::WithParamInterface<UsageCase> {};

// Status 2 stands for a wrong command line, 1 for a run that failed. Standard output must be
// empty, without even the list of included files.
TEST_P(UsageError, EndsWithStatusTwoBeforeAnythingIsDone) {
  std::vector<std::string> args = {QR7430_FLASH, "image"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  CommandResult r = RunCommand(args, dir.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(std::string("Error: ") + GetParam().err, 0), 0u) << r.err;
}

// f.bin does not exist, yet its cases expect the usage error: the command line is judged before
// files are read. A loader's header is written beside OUT as QrPgm.h, so an OUT of that name would
// collide with it, in whatever folder.
INSTANTIATE_TEST_SUITE_P(Table, UsageError,
                         testing::Values(UsageCase{"NoOutput", {"font.bin"}, "no output file"},
                                         UsageCase{"NoFiles", {"-o", "x.bin"}, "no firmware file"},
                                         UsageCase{"OutputWithoutValue", {"font.bin", "-o"}, "-o needs a value"},
                                         UsageCase{"OutputTwice", {"-o", "a", "-o", "b", "f.bin"}, "-o is given twice"},
                                         UsageCase{"UnknownOption", {"--verbose", "-o", "x", "f.bin"}, "unknown option"},
                                         UsageCase{"OutputIsTheHeader", {"-o", "sub/QrPgm.h", "pgm.s"},
                                                   "OUT cannot be named QrPgm.h"}),
                         [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Help that was asked for goes to standard output with status 0; an unknown command ends with 2,
// like other usage errors.
TEST(FlashCommandLine, ExplainsItself) {
  CommandResult top = RunCommand({QR7430_FLASH, "--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("  image "), std::string::npos) << top.out;
  CommandResult image = RunCommand({QR7430_FLASH, "image", "--help"});
  EXPECT_EQ(image.status, 0);
  EXPECT_EQ(image.out.rfind("Usage: qr7430-flash image [--lib DIR] -o OUT FILE...", 0), 0u);
  EXPECT_NE(image.out.find("Exit status"), std::string::npos);
  CommandResult unknown = RunCommand({QR7430_FLASH, "flash"});
  EXPECT_EQ(unknown.status, 2);
}

}  // namespace
}  // namespace qr::test
