// Where the programs' files are: the settings file and the folders of the layout and the loaders,
// for a program folder that can or cannot be written, and what a failed settings write leaves.

#include "platform/program_folders.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::FileSizeLimit;
using test::TempDir;

// Sorted because a directory iterator gives no fixed order. The iterator throws when the folder
// does not exist, so a caller also claims that it does.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A program folder `prog` of its own, and the user's folders `config` and `data`.
class ProgramFolderTest : public testing::Test {
 protected:
  // This body runs before the member `dir` is destroyed, so the folders can be written again by
  // then. Mode 0555 still lets the iterator read and enter them.
  ~ProgramFolderTest() override {
    // Let the folder go whatever a test made read-only.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
  }
  // Takes the right to write from everyone: no entry can be added, renamed or removed. A file
  // already inside keeps its own mode.
  void ReadOnly(const std::string& name) { chmod(dir.File(name).c_str(), 0555); }
  // Gives paths only; neither folder is made, so a test starts as for a user without any settings
  // yet.
  UserFolders User() const { return {dir.File("config"), dir.File("data")}; }

  TempDir dir;
};

struct FolderCase {
  const char* name;
  bool libExists;
  const char* readOnly;  // the folder made read-only, or nullptr
  bool libGiven;
  // The expected outcome, not an input. It stays false when a folder is given, as that case is
  // checked first.
  bool usersOwn;         // the settings and the first data folder are the user's
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface and not TestWithParam, since the fixture already derives from testing::Test
// and must not have that base twice.
class FolderRules : public ProgramFolderTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(FolderRules, KeepEverythingBesideAProgramThatMayWriteThereElseTheUsersOwnFirst) {
  const FolderCase& c = GetParam();
  fs::create_directories(dir.File(c.libExists ? "prog/Lib" : "prog"));
  fs::create_directories(dir.File("given"));
  // Comes after the folders are made, which would fail under a read-only parent, and before the
  // search, which depends on the permissions.
  if (c.readOnly) ReadOnly(c.readOnly);
  ProgramFolders f = FindProgramFolders(dir.File("prog"), c.libGiven ? dir.File("given") : "", User());
  if (c.libGiven) {
    // A given folder is used as it is, with no Lib below it, and it is the only data folder even
    // when the program has its own Lib.
    EXPECT_EQ(f.settingsFile, dir.File("given/QR7430.ini"));
    EXPECT_EQ(f.dataFolders, std::vector<std::string>{dir.File("given")});
  } else if (c.usersOwn) {
    EXPECT_EQ(f.settingsFile, dir.File("config/qr7430/QR7430.ini"));
    EXPECT_EQ(f.sharedSettingsFile, dir.File("prog/Lib/QR7430.ini"));
    // The order matters: a lookup takes the first folder that holds the file, so the user's copy
    // hides the program's. Without a Lib, prog/Lib is listed all the same.
    EXPECT_EQ(f.dataFolders, (std::vector<std::string>{dir.File("data/qr7430/Lib"), dir.File("prog/Lib")}));
  } else {
    EXPECT_EQ(f.settingsFile, dir.File("prog/Lib/QR7430.ini"));
    EXPECT_EQ(f.sharedSettingsFile, "");
    EXPECT_EQ(f.dataFolders, std::vector<std::string>{dir.File("prog/Lib")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderRules,
    testing::Values(FolderCase{"WritableLib", true, nullptr, false, false},
                    FolderCase{"ReadOnlyLib", true, "prog/Lib", false, true},
                    FolderCase{"NoLibInAWritableFolder", false, nullptr, false, false},
                    FolderCase{"NoLibInAReadOnlyFolder", false, "prog", false, true},
                    FolderCase{"LibGivenOverAReadOnlyOne", true, "prog/Lib", true, false}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Sets an environment variable for the test's time (unset when `value` is nothing).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // empty string sets the variable to empty; only nullopt unsets it.
    if (const char* old = std::getenv(name)) m_old = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

 private:
  // Not a copy: the name must outlive this object, as the literals used here do.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(UserFolders, FollowTheXdgVariablesAndIgnoreEmptyOrRelativeOnes) {
  ScopedEnv home("HOME", "/home/technician");
  struct Case {
    std::optional<std::string> config, data;
    const char* wantConfig;
    const char* wantData;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, "/home/technician/.config", "/home/technician/.local/share"},
                        Case{"/srv/cfg", "/srv/data", "/srv/cfg", "/srv/data"},
                        Case{"", "relative/data", "/home/technician/.config", "/home/technician/.local/share"}}) {
    // Declared inside the loop, so both variables are restored before the next case sets its own.
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    UserFolders user = UserFoldersOfThisUser();
    EXPECT_EQ(user.config, c.wantConfig);
    EXPECT_EQ(user.data, c.wantData);
  }
}

TEST_F(ProgramFolderTest, EachDataFileIsTakenFromTheFirstFolderThatHoldsIt) {
  dir.Write("data/qr7430/Lib/FlashAddrAssign.h", "user's");
  dir.Write("prog/Lib/FlashAddrAssign.h", "program's");
  dir.Write("prog/Lib/Qr7430C/Pgm_27M.bin", "loader");
  // ForUser is given the Lib folder itself, while FindProgramFolders is given the program's folder
  // above it.
  ProgramFolders f = ProgramFolders::ForUser(dir.File("prog/Lib"), User());
  EXPECT_EQ(f.DataFile("FlashAddrAssign.h"), dir.File("data/qr7430/Lib/FlashAddrAssign.h"));
  // The search goes on file by file: the user's Lib exists but lacks this loader, so the program's
  // copy is taken.
  EXPECT_EQ(f.DataFile("Qr7430C/Pgm_27M.bin"), dir.File("prog/Lib/Qr7430C/Pgm_27M.bin"));
  // Found nowhere: named where this user can put it.
  EXPECT_EQ(f.DataFile("Qr7430M/Pgm_7430M.bin"), dir.File("data/qr7430/Lib/Qr7430M/Pgm_7430M.bin"));
}


struct FailedWriteCase {
  const char* name;
  bool userFileExists;
  bool configIsAFile;  // the user's configuration folder cannot be made
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class FailedSettingsWrite : public ProgramFolderTest, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedSettingsWrite, LosesNothingOfEitherFile) {
  const FailedWriteCase& c = GetParam();
  // The 200 filler characters bring both texts well past the limit of 64 set below. The first
  // write must fail too, although the new setting alone, a header and one key of 15 bytes, would
  // fit; so the write has to carry the shared text over.
  const std::string shared = "[DEVICES]\r\ncom1=/dev/ttyS0\r\n; " + std::string(200, 's') + "\r\n";
  const std::string own = "[COM]\nportno=2\n; " + std::string(200, 'u') + "\n";
  dir.Write("prog/Lib/QR7430.ini", shared);
  if (c.userFileExists) dir.Write("config/qr7430/QR7430.ini", own);
  // Possible only without a user file, for which config would already be a folder; no case sets
  // both flags.
  if (c.configIsAFile) dir.Write("config", "not a folder");
  ReadOnly("prog/Lib");
  ProgramFolders f = FindProgramFolders(dir.File("prog"), "", User());
  {
    // The block ends the limit before the checks, which may write output of their own.
    FileSizeLimit limit(64);
    EXPECT_FALSE(f.WriteSetting("COM", "portno", "4"));
  }
  EXPECT_EQ(ReadFile(dir.File("prog/Lib/QR7430.ini")), shared);
  if (c.configIsAFile) {
    EXPECT_EQ(ReadFile(dir.File("config")), "not a folder");
  } else {
    // No half-written or temporary file may stay behind. On the first write the folder itself must
    // exist, but empty.
    EXPECT_EQ(Names(dir.File("config/qr7430")), c.userFileExists ? std::vector<std::string>{"QR7430.ini"}
                                                                  : std::vector<std::string>{});
    if (c.userFileExists) EXPECT_EQ(ReadFile(dir.File("config/qr7430/QR7430.ini")), own);
  }
  // With no user file the shared one is still read. A broken user file left by the failed write
  // would have hidden it, and com1 with it.
  EXPECT_EQ(f.SettingsFileToRead(), dir.File(c.userFileExists ? "config/qr7430/QR7430.ini" : "prog/Lib/QR7430.ini"));
}

INSTANTIATE_TEST_SUITE_P(Table, FailedSettingsWrite,
                         testing::Values(FailedWriteCase{"AnExistingUserFile", true, false},
                                         FailedWriteCase{"TheFirstWrite", false, false},
                                         FailedWriteCase{"AConfigFolderThatCannotBeMade", false, true}),
                         [](const testing::TestParamInfo<FailedWriteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr
