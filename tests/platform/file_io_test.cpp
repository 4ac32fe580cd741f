#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace qr {
namespace {

using test::TempDir;

struct IrregularCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // the path to open
  const char* reason;
};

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
  EXPECT_EQ(NotARegularFile(path), GetParam().reason);
  if (writer >= 0) ::close(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IrregularInput,
    testing::Values(IrregularCase{"Folder", [](const TempDir& d) { return d.Path(); }, "is a directory"},
                    IrregularCase{"Fifo",
                                  [](const TempDir& d) {
                                    std::string path = d.File("fifo.s");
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
  EXPECT_EQ(NotARegularFile(dir.File("a.bin")), "");
  EXPECT_EQ(NotARegularFile(dir.File("absent.bin")), "") << "nothing there: the open says why";
  EXPECT_FALSE(file.Open(dir.File("absent.bin")));
  EXPECT_EQ(file.Reason(), "No such file or directory");
}

}  // namespace
}  // namespace qr
