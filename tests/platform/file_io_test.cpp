/*
 * Checks opening of input files, saving through OutputFile, and the in-memory files that can stand
 * in for the disk. Input is refused with a reason unless it is a regular file. A save runs Create,
 * Write, Close in that order, and the target keeps its old contents until Close succeeds. With
 * UseMemoryFiles pointing at a MemoryFiles object, the same readers and writers work on that
 * object, so each test that sets the pointer clears it again before the object goes.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

using test::FileSizeLimit;
using test::TempDir;

struct IrregularCase {
  const char* name;
  // Runs inside the test, with the test's own folder, so what it makes there belongs to that one
  // case.
  std::function<std::string(const TempDir&)> make;  // the path to open
  const char* reason;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const IrregularCase& c, std::ostream* os) { *os << c.name; }

class IrregularInput : public testing::TestWithParam<IrregularCase> {};

// Reading a FIFO waits for a writer and a device may never end: only regular files are read.
TEST_P(IrregularInput, IsRefusedAtOnceWithItsKind) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  // A writer holds the FIFO, so that an open that gets as far as reading does not wait for one.
  int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  InputFile file;
  EXPECT_FALSE(file.Open(path));
  EXPECT_EQ(file.Reason(), GetParam().reason);
  // The check by path alone must give the same words as the failed open.
  EXPECT_EQ(NotARegularFile(path), GetParam().reason);
  // A folder cannot be opened for writing, so in that case there is no descriptor to close.
  if (writer >= 0) ::close(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IrregularInput,
    testing::Values(IrregularCase{"Folder", [](const TempDir& d) { return d.Path(); }, "is a directory"},
                    IrregularCase{"Fifo",
                                  [](const TempDir& d) {
                                    std::string path = d.File("fifo.s");
                                    // EXPECT, because ASSERT returns without a value and cannot
                                    // stand in a function that returns a string.
                                    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                                    return path;
                                  },
                                  "is not a regular file"},
                    IrregularCase{"Device", [](const TempDir&) { return std::string("/dev/zero"); },
                                  "is not a regular file"}),
    [](const testing::TestParamInfo<IrregularCase>& info) { return std::string(info.param.name); });

TEST(RegularInput, OpensWithItsLength) {
  TempDir dir;
  InputFile file;
  ASSERT_TRUE(file.Open(dir.Write("a.bin", "12345")));
  EXPECT_EQ(file.Size(), 5u);
  // An empty reason means no objection.
  EXPECT_EQ(NotARegularFile(dir.File("a.bin")), "");
  EXPECT_EQ(NotARegularFile(dir.File("absent.bin")), "") << "nothing there: the open says why";
  EXPECT_FALSE(file.Open(dir.File("absent.bin")));
  EXPECT_EQ(file.Reason(), "No such file or directory");
}

// ---- saving: whole or not at all ------------------------------------------------------------

// Names in the folder, so that a temporary file left behind shows.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.push_back(entry.path().filename());
  // A directory is listed in no particular order; sorting makes the comparison with a fixed list
  // dependable.
  std::sort(names.begin(), names.end());
  return names;
}


// One way a save can go; `saved` and `reason` are what is expected of it.
struct SaveCase {
  const char* name;
  size_t bytes;     // written
  bool close;       // Close() is called
  bool limited;     // writes past 1,000 bytes fail
  bool saved;
  const char* reason;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class Save : public testing::TestWithParam<SaveCase> {};

TEST_P(Save, ReplacesTheOldFileOnlyWhenTheWholeFileWasWritten) {
  const SaveCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Write("k.bin", "the old, good file");
  // Set explicitly, so that the mode expected at the end does not depend on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string bytes(c.bytes, 'n');
  bool closed = false;
  std::string reason;
  {
    // Declared before `out`, so it is destroyed after it: giving up an unfinished save still
    // happens under the limit.
    std::optional<FileSizeLimit> limit;
    if (c.limited) limit.emplace(1000);
    OutputFile out;
    ASSERT_TRUE(out.Create(path)) << out.Reason();
    EXPECT_EQ(test::ReadFile(path), "the old, good file") << "untouched while it is written";
    bool written = out.Write(bytes.data(), bytes.size());
    if (c.close) closed = out.Close();
    // A failed write may show in Write or only in Close, so just the two together are judged.
    // Without a Close, `closed` stays false and the save counts as not made.
    EXPECT_EQ(written && closed, c.saved);
    EXPECT_TRUE(out.ReplacesAFile());
    // Copied out because `out` ends with this block; the folder is looked at only after its
    // destructor has run.
    reason = out.Reason();
  }
  EXPECT_EQ(test::ReadFile(path), c.saved ? bytes : "the old, good file");
  EXPECT_EQ(reason, c.reason);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"k.bin"}) << "no temporary file is left";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the permissions stay";
}

// WriteFails puts 5,000 bytes against the limit of 1,000. NeverClosed expects no reason, since
// giving up a save is not an error, and Empty shows that zero bytes still replace the old file.
INSTANTIATE_TEST_SUITE_P(Table, Save,
                         testing::Values(SaveCase{"Written", 5000, true, false, true, ""},
                                         SaveCase{"Empty", 0, true, false, true, ""},
                                         SaveCase{"WriteFails", 5000, true, true, false, "File too large"},
                                         SaveCase{"NeverClosed", 5000, false, false, false, ""}),
                         [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// A rename onto the link's own path would turn the link into a plain file and leave real.bin old.
TEST(SaveTarget, ASymlinkStaysAndItsFileIsReplaced) {
  TempDir dir;
  std::string real = dir.Write("real.bin", "old");
  std::filesystem::create_symlink(real, dir.File("link.bin"));
  OutputFile out;
  ASSERT_TRUE(out.Create(dir.File("link.bin")) && out.Write("new", 3) && out.Close()) << out.Reason();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.bin")));
  EXPECT_EQ(test::ReadFile(real), "new");
}

TEST(SaveTarget, ANewFileIsCreatedAndAFolderIsRefused) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.Create(dir.File("new.bin")) && out.Write("abc", 3) && out.Close()) << out.Reason();
  EXPECT_EQ(test::ReadFile(dir.File("new.bin")), "abc");
  // The same object is used again after a finished save and after a refused one; each refusal
  // gives its own reason.
  EXPECT_FALSE(out.Create(dir.Path()));
  EXPECT_EQ(out.Reason(), "Is a directory");
  EXPECT_FALSE(out.Create(dir.File("no/such/folder/x.bin")));
  EXPECT_EQ(out.Reason(), "No such file or directory");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"new.bin"});
}

TEST(SaveTarget, ADeviceIsWrittenInPlace) {
  OutputFile out;
  ASSERT_TRUE(out.Create("/dev/null")) << out.Reason();
  EXPECT_FALSE(out.ReplacesAFile());
  EXPECT_TRUE(out.Write("abc", 3));
  EXPECT_TRUE(out.Close());
  // /dev/full fails each write for lack of space. Close must then fail too, and the reason must
  // outlast it.
  ASSERT_TRUE(out.Create("/dev/full"));
  EXPECT_FALSE(out.Write("abc", 3));
  EXPECT_FALSE(out.Close());
  EXPECT_EQ(out.Reason(), "No space left on device");
}

// The seam of tests and fuzzing: with memory files in use, nothing reaches the disk, and the
// engine's readers and writers see the same files.
TEST(MemoryFilesInUse, TakeEveryReadAndWriteOffTheDisk) {
  TempDir dir;
  const std::string saved = dir.File("saved.bin"), missing = dir.File("missing.bin");
  MemoryFiles files;
  UseMemoryFiles(&files);
  OutputFile out;
  // Results are only collected while the memory files are in use: an ASSERT failing here would
  // return with the global pointer still set to a local object.
  const bool written = out.Create(saved) && out.Write("first\nsecond", 12) && out.Close();
  InputFile in;
  const bool opened = in.Open(saved);
  std::vector<std::string> lines;
  LineReader reader(in);
  for (std::string_view line; reader.Next(line);) lines.emplace_back(line);
  uint8_t tail[6] = {};
  // The file has 12 bytes, so 6 from offset 6 end exactly at its end, while 6 from offset 7 need
  // one more. The later check of `tail` also shows that the refused read left the buffer alone.
  const bool readAt = in.ReadAt(6, tail, 6), pastTheEnd = in.ReadAt(7, tail, 6);
  InputFile absent;
  const bool missingOpened = absent.Open(missing);
  UseMemoryFiles(nullptr);

  EXPECT_TRUE(written);
  ASSERT_TRUE(opened);
  EXPECT_EQ(in.Size(), 12u);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(readAt);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 6), "second");
  EXPECT_FALSE(pastTheEnd);
  EXPECT_FALSE(missingOpened);
  EXPECT_EQ(absent.Reason(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(saved)) << "the disk was never touched";
  EXPECT_EQ(*files.Find(saved), "first\nsecond");
}

// Replaced files leave their room for the next ones, but never while a reader still holds them.
TEST(MemoryFilesInUse, ReuseTheRoomOfReplacedFilesNobodyHolds) {
  MemoryFiles files;
  UseMemoryFiles(&files);
  const std::string big(100000, 'b');
  files.Put("/m/a", std::string_view(big));
  // Holding the contents keeps the 100,000 bytes alive through the Put that replaces them.
  std::shared_ptr<const std::string> held = files.Find("/m/a");
  files.Put("/m/a", std::string_view("second"));
  // Asked for while `held` still has the big string, so the buffer given must be a smaller one.
  const std::string whileHeld = files.TakeBuffer(big.size());
  held.reset();
  files.Put("/m/a", std::string_view("third"));  // the second's small room is now spare
  files.Put("/m/b", std::string_view(big));
  files.Put("/m/b", std::string_view("short"));  // the big room is spare
  OutputFile out;
  const bool saved = out.Create("/m/c") && out.Write(big.data(), big.size()) && out.Close();
  UseMemoryFiles(nullptr);

  EXPECT_LT(whileHeld.capacity(), big.size()) << "the bytes a reader holds are nobody's spare room";
  EXPECT_TRUE(saved);
  EXPECT_EQ(*files.Find("/m/a"), "third");
  EXPECT_EQ(*files.Find("/m/b"), "short");
  EXPECT_EQ(*files.Find("/m/c"), big);
  // Had the save to /m/c not used the spare big room, this call would be given it.
  EXPECT_LT(files.TakeBuffer(big.size()).capacity(), big.size()) << "the save took the big room";
}

}  // namespace
}  // namespace qr
