// The version record in a program file and the version text made of it.

#include <gtest/gtest.h>

#include "platform/version_info.h"
#include "support/temp_dir.h"

namespace qr {
namespace {

struct VersionCase {
  const char* name;
  FixedVersion version;
  const char* text;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionText : public testing::TestWithParam<VersionCase> {};

// The first four numbers print as the first, a dot and the other three run together without
// padding: {1, 2, 10, 3} gives 1.2103. The second four print with two digits each: {12, 5, 1, 20}
// gives 12050120.
TEST_P(VersionText, IsFormattedFromBothVersions) { EXPECT_EQ(FormatVersionString(GetParam().version), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionText,
    testing::Values(VersionCase{"TheProgramsOwn", {{2, 0, 1, 0}, {1, 0, 0, 1}}, "V2.010 Build 01000001"},
                    VersionCase{"ProductPartsRunTogether", {{1, 2, 10, 3}, {1, 0, 0, 1}}, "V1.2103 Build 01000001"},
                    VersionCase{"FilePartsTwoDigitsEach", {{2, 0, 1, 0}, {12, 5, 1, 20}}, "V2.010 Build 12050120"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(VersionRecord, IsReadFromTheProgramFileTheBuildMade) {
  // The record read from the built program must give the same text as the TheProgramsOwn row
  // above, so a version change has to be made in both places.
  std::optional<FixedVersion> version = ReadVersionInfo(QR7430_FLASH);
  ASSERT_TRUE(version);
  EXPECT_EQ(FormatVersionString(*version), "V2.010 Build 01000001");
}

TEST(VersionRecord, AFileWithoutOneHasNone) {
  test::TempDir dir;
  // A file of another kind and a path that does not exist both give an empty optional.
  EXPECT_FALSE(ReadVersionInfo(dir.Write("text", "not a program")));
  EXPECT_FALSE(ReadVersionInfo(dir.File("missing")));
  // This test program carries no record: the version text is empty.
  EXPECT_FALSE(ReadVersionInfo("/proc/self/exe"));
  EXPECT_EQ(GetVersionString(), "");
}

}  // namespace
}  // namespace qr
