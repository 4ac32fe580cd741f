// Every seed and every input a fuzzer once crashed on, run through its harness in the normal test
// build (and so under the sanitizers of the sanitized build).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_support.h"

namespace qr::fuzz {
namespace {

using Harness = int (*)(const uint8_t*, size_t);

// The name does two jobs: it is the folder looked up under seeds and regressions, and it ends the
// test's name, so it must match the folder and hold only letters, digits and underscores.
struct HarnessCase {
  const char* name;
  Harness run;
};
// GoogleTest finds this by argument lookup; without it a failure would print the struct as raw
// bytes.
void PrintTo(const HarnessCase& c, std::ostream* os) { *os << c.name; }

class FuzzInputs : public testing::TestWithParam<HarnessCase> {};

TEST_P(FuzzInputs, RunCleanly) {
  size_t count = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    std::filesystem::path folder = std::filesystem::path(QR_FUZZ_DIR) / kind / GetParam().name;
    // A harness with no regressions yet has no such folder, which is no failure.
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename() == ".keep") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
      ++count;
    }
  }
  // The count spans both folders. Without this check a wrong QR_FUZZ_DIR or a misspelt name would
  // skip both and pass.
  EXPECT_GT(count, 0u) << "no seeds for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzInputs,
                         testing::Values(HarnessCase{"srecord", FuzzSRecord}, HarnessCase{"image_load", FuzzImageLoad},
                                         HarnessCase{"flash_layout", FuzzFlashLayout},
                                         HarnessCase{"settings_file", FuzzSettingsFile},
                                         HarnessCase{"serial_settings", FuzzSerialSettings},
                                         HarnessCase{"meter_replies", FuzzMeterReplies},
                                         HarnessCase{"station_record", FuzzStationRecord},
                                         HarnessCase{"trace", FuzzTrace}),
                         [](const testing::TestParamInfo<HarnessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::fuzz
