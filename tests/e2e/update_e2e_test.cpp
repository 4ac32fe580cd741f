// Whole runs: the worker thread with its real serial port against the simulated meter, over a
// pseudo-terminal, with real pauses and small images.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sys/wait.h>
#include <thread>

#include "meter_sim.h"
#include "platform/messages.h"
#include "support/idle_threads.h"
#include "support/meter_run.h"
#include "support/pause_recorder.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "worker/protocol.h"
#include "worker/ui_thread.h"
#include "worker/worker_link.h"

namespace qr {
namespace {

using namespace std::chrono_literals;
using test::Pattern;
using test::SectionFile;

// Generous: a loaded machine with two cores runs both builds of the tests at once.
constexpr auto kRunLimit = 60s;


struct Lengths {
  uint32_t code = 0, font = 0, bmp = 0, logo = 0, flashMap = 0;
};

const std::vector<std::string> kRunLines = {"1.Loading loader 1...", "2.Loading loader 2....",
                                            "3.Loading update data....", "4.Programing flash....",
                                            "5.Update finished!!!"};

class UpdateAgainstMeter : public testing::Test {
 protected:
  UpdateAgainstMeter() {
    app.g_strAppDir = dir.Path();
    app.m_folders = ProgramFolders::InOneFolder(dir.File("Lib"));
    dir.Write("Lib/FlashAddrAssign.h", test::kSmallLayout);
    dir.Write("image.bin", imageBytes);
  }
  ~UpdateAgainstMeter() override {
    test::EndMeterRuns(sim.get(), meterRuns, HasFailure());
    if (worker) worker->Join(true);
  }

  // Loader files for the meter's variant and crystal, and the files it checks what arrives against.
  void WriteLoaders(sim::MeterSimOptions& opt, uintptr_t crystal) {
    std::string folder = opt.variant == 'M' ? "Lib/Qr7430M/" : "Lib/Qr7430C/";
    opt.crystal = kCrystals[crystal];
    opt.expectLoader1 = dir.Write(folder + "Pgm_" + opt.crystal + ".bin", SectionFile(Pattern(300, 1)));
    opt.expectLoader2 = dir.Write(folder + (opt.variant == 'M' ? "Pgm_7430M.bin" : "Pgm_7430C.bin"),
                                  SectionFile(Pattern(3000, 2)));
    opt.expectImage = dir.File("image.bin");
  }

  // The worker with port 1 on the meter's line, idle at the user's settings, holding an image with
  // these lengths.
  void StartWorker(const std::string& meterDevice, uintptr_t crystal, const Lengths& image) {
    crystalIndex = crystal;
    dir.Write("Lib/QR7430.ini", "[DEVICES]\ncom1=" + meterDevice + "\n");
    worker = std::make_unique<CUIThread>(app, window);
    ASSERT_TRUE(worker->CreateThread());
    window.SetCrystalText(kCrystals[crystal]);
    // Once the port status is back, the layout has been read and the worker waits for messages.
    link.Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
    ASSERT_TRUE(window.WaitFor([&] { return window.PortStatuses().size() == 1; }, 10s));
    ASSERT_EQ(window.PortStatuses()[0], 1u);

    // As loading would fill it, while the worker is idle.
    CFlashImage& im = worker->Image();
    std::memcpy(im.m_pFlashImage.get(), imageBytes.data(), imageBytes.size());
    im.m_dwCodeLen = image.code;
    im.m_dwFontLen = image.font;
    im.m_dwBmpLen = image.bmp;
    im.m_dwLogoLen = image.logo;
    im.m_dwFlashMapLen = image.flashMap;
  }

  // The meter in this process playing its runs, and the worker on its line.
  void Start(sim::MeterSimOptions opt, uintptr_t crystal, const Lengths& image, int runs = 1) {
    WriteLoaders(opt, crystal);
    opt.timeoutMs = std::min(opt.timeoutMs, 20000u);  // a stuck run fails well within the test time-out
    // The port's name goes with a cut line, never to become another test's pseudo-terminal.
    opt.linkPath = dir.File("meter");
    sim = std::make_unique<sim::MeterSim>(opt);
    StartWorker(sim->DevicePath(), crystal, image);
    meterRuns = std::async(std::launch::async, [this, runs] {
      bool allWell = true;
      for (int i = 0; i < runs && allWell; ++i) allWell = sim->Run();
      return allWell;
    });
  }
  // The window's Update: the flag, then the request.
  void Update() {
    app.g_bUpdating = 1;
    link.Post(WM_START_UPDATE, crystalIndex);
  }
  bool WaitForRunsDone(size_t n) {
    return window.WaitFor([&] { return window.CountOf(WM_WORKER_STATUS, STATUS_DONE) >= n; }, kRunLimit);
  }
  bool MeterWentAsPlanned() {
    bool ok = meterRuns.wait_for(kRunLimit) == std::future_status::ready && meterRuns.get();
    for (const std::string& p : sim->Problems()) ADD_FAILURE() << "meter: " << p;
    return ok;
  }

  const std::string imageBytes = Pattern(CFlashImage::kImageSize, 3);
  test::TempDir dir;
  SharedState app;
  test::RecordingWindow window{&app};
  WorkerLink link{app};
  std::unique_ptr<sim::MeterSim> sim;
  std::future<bool> meterRuns;
  std::unique_ptr<CUIThread> worker;
  uintptr_t crystalIndex = 4;
};

struct VariantCase {
  char variant;
  uintptr_t crystal;
  const char* sections;
};
std::string CaseName(const VariantCase& c) { return std::string(1, c.variant) + c.sections; }
void PrintTo(const VariantCase& c, std::ostream* os) { *os << CaseName(c); }

class UpdateRun : public UpdateAgainstMeter, public testing::WithParamInterface<VariantCase> {};

// Stray bytes on the way (0x11 and 0x00, each read alone) are no replies and change nothing.
TEST_P(UpdateRun, SendsLoadersAndSectionsAsTheMeterAsksAndEndsAtTheRunRate) {
  sim::MeterSimOptions opt;
  opt.variant = GetParam().variant;
  opt.sections = GetParam().sections;
  opt.strays = {{"S", 0x11}, {"D", 0x00}};
  Start(opt, GetParam().crystal, {.code = 5000, .font = 3000, .bmp = 2048, .logo = 100});
  Update();

  ASSERT_TRUE(WaitForRunsDone(1));
  EXPECT_TRUE(MeterWentAsPlanned());
  EXPECT_EQ(window.StatusTexts(), kRunLines);
  std::vector<uintptr_t> progress = window.Progress();
  EXPECT_EQ(progress.front(), 1u);
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(app.g_bUpdating.load(), 0u);
  EXPECT_EQ(app.g_bVariantM.load(), GetParam().variant == 'M' ? 1 : 0);
  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_EQ(sim->Sections().size(), std::strlen(GetParam().sections));
}

INSTANTIATE_TEST_SUITE_P(Variants, UpdateRun,
                         testing::Values(VariantCase{'C', 2, "CFBE"}, VariantCase{'M', 1, "EC"}),
                         [](const testing::TestParamInfo<VariantCase>& info) { return CaseName(info.param); });

TEST_F(UpdateAgainstMeter, AWholeFlashMapGoesIn160Blocks) {
  test::PauseRecorder shorterPauses(0.02);
  sim::MeterSimOptions opt;
  opt.sections = "A";
  Start(opt, 3, {.flashMap = 0x50000});
  Update();

  ASSERT_TRUE(WaitForRunsDone(1));
  EXPECT_TRUE(MeterWentAsPlanned());
  ASSERT_EQ(sim->Sections().size(), 1u);
  EXPECT_EQ(sim->Sections()[0].second.size(), 0x50000u);
  auto pauses = shorterPauses.Pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 300u), 2 + 161) << "two loader 2 blocks, 160 + 1 section";
  EXPECT_EQ(window.Progress()[2 + 159], 60u);
}

TEST_F(UpdateAgainstMeter, InitflashRunsAnEraseThatSendsTheMarker) {
  sim::MeterSimOptions opt;
  opt.sections = "";
  Start(opt, 4, {.code = 5000});
  link.Post(WM_SEND_COMMAND, 0, 4, "initflash");

  ASSERT_TRUE(WaitForRunsDone(1));
  EXPECT_TRUE(MeterWentAsPlanned());
  std::vector<std::string> lines = {"----Erase Flash:"};
  lines.insert(lines.end(), kRunLines.begin(), kRunLines.end());
  EXPECT_EQ(window.StatusTexts(), lines);
  EXPECT_EQ(sim->ParamBlock().substr(16, 20), std::string(16, '\0') + std::string(4, '\xFF'));
}

TEST_F(UpdateAgainstMeter, TwoRunsInARowBothShowTheProgrammingLine) {
  sim::MeterSimOptions opt;
  opt.sections = "E";
  Start(opt, 3, {.logo = 100}, 2);
  Update();
  ASSERT_TRUE(WaitForRunsDone(1));
  Update();
  ASSERT_TRUE(WaitForRunsDone(2));
  EXPECT_TRUE(MeterWentAsPlanned());
  std::vector<std::string> lines = kRunLines;
  lines.insert(lines.end(), kRunLines.begin(), kRunLines.end());
  EXPECT_EQ(window.StatusTexts(), lines);
}

// One meter, two firmwares: Cancel in the middle of a long section, then Update at once. The
// section stops within a block, and the new run answers the meter only once it asks for loader 1:
// the old run's meter, still waiting inside section C, gets nothing of the new run.
TEST_F(UpdateAgainstMeter, ACancelStopsTheSectionWithinABlockAndTheNextRunWaitsForABootRequest) {
  sim::MeterSimOptions opt;
  opt.sections = "CF";
  // The meter left inside section C gives up after this, then boots again: its boot ROM asks 2 s
  // later and waits the rest of this time for loader 1.
  opt.timeoutMs = 6000;
  WriteLoaders(opt, 4);
  sim = std::make_unique<sim::MeterSim>(opt);
  StartWorker(sim->DevicePath(), 4, {.code = 10 * 2048, .font = 3000});
  std::vector<std::pair<char, std::string>> firstRunSections;
  meterRuns = std::async(std::launch::async, [&] {
    const bool first = sim->Run();
    firstRunSections = sim->Sections();
    return !first && sim->Run();
  });
  Update();
  ASSERT_TRUE(window.WaitFor([&] { return window.Progress().size() >= 3; }, kRunLimit)) << "1, 3, first block";
  // Cancel, as the window does: the flag at once, then the user's own line settings. The worker
  // takes the port request once the section has stopped.
  const size_t portReports = window.PortStatuses().size();
  app.g_bUpdating = 0;
  link.Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
  ASSERT_TRUE(window.WaitFor([&] { return window.PortStatuses().size() > portReports; }, kRunLimit));
  const size_t progressAtCancel = window.Progress().size();
  EXPECT_LE(progressAtCancel, 3u + 2) << "blocks went on after the cancel";
  Update();

  ASSERT_TRUE(WaitForRunsDone(1));
  EXPECT_TRUE(MeterWentAsPlanned()) << "the second run is whole and byte-exact";
  ASSERT_EQ(firstRunSections.size(), 0u) << "the first run's section C was never completed, F never sent";
  EXPECT_EQ(window.CountOf(WM_WORKER_STATUS, STATUS_DONE), 1u);
  EXPECT_EQ(window.StatusTexts().back(), "5.Update finished!!!");
}

TEST_F(UpdateAgainstMeter, AHangUpInMidSectionIsToldOnceAndNothingSpins) {
  sim::MeterSimOptions opt;
  opt.sections = "C";
  opt.hangupIn = 'C';
  Start(opt, 4, {.code = 4 * 2048});
  Update();

  ASSERT_TRUE(window.WaitFor([&] { return window.Boxes().size() == 1; }, kRunLimit));
  EXPECT_TRUE(MeterWentAsPlanned());
  EXPECT_TRUE(test::NoThreadSpins());
  EXPECT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].caption, "Warning");
  EXPECT_EQ(window.PortStatuses().back(), 0u);
  EXPECT_EQ(app.g_bUpdating.load(), 1u) << "the run stays as it is until the user cancels";
  // The meter cut the line after two of the four blocks: the section ends within one block.
  EXPECT_LE(window.Progress().back(), 45u) << "the section went on on the dead line";
}

TEST_F(UpdateAgainstMeter, TwoRepliesReadTogetherStallTheRun) {
  sim::MeterSimOptions opt;
  opt.doubled = "Z";
  opt.timeoutMs = 3000;
  Start(opt, 4, {});
  Update();
  ASSERT_EQ(meterRuns.wait_for(kRunLimit), std::future_status::ready);
  EXPECT_FALSE(meterRuns.get());
  ASSERT_EQ(sim->Problems().size(), 1u);
  EXPECT_NE(sim->Problems()[0].find("loader 2"), std::string::npos) << sim->Problems()[0];
  EXPECT_EQ(window.StatusTexts(), std::vector<std::string>{"1.Loading loader 1..."});
}

// The executable, as a script drives it: the device path on the first line, the verdict in the
// exit status, what arrived in its folder.
class MeterExecutable : public UpdateAgainstMeter, public testing::WithParamInterface<bool> {};

TEST_P(MeterExecutable, ServesTheDevicePathAndTellsWhetherTheRunMatched) {
  const bool imageMatches = GetParam();
  sim::MeterSimOptions opt;
  WriteLoaders(opt, 3);
  if (!imageMatches) dir.Write("image.bin", Pattern(CFlashImage::kImageSize, 4));
  std::string command = std::string(QR_METER_SIM_EXE) + " --crystal 16M --sections E --timeout 20" +
                        " --expect-loader1 " + opt.expectLoader1 + " --expect-loader2 " + opt.expectLoader2 +
                        " --expect-image " + opt.expectImage + " --out " + dir.File("out") + " --quiet 2>&1";
  FILE* meter = popen(command.c_str(), "r");
  ASSERT_NE(meter, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, meter), nullptr);
  std::string device(line, strcspn(line, "\n"));
  ASSERT_EQ(device.rfind("/dev/", 0), 0u) << device;

  StartWorker(device, 3, {.logo = 100});
  Update();
  ASSERT_TRUE(WaitForRunsDone(1));
  std::string rest;
  while (fgets(line, sizeof line, meter)) rest += line;
  int status = pclose(meter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), imageMatches ? 0 : 1) << rest;
  EXPECT_EQ(rest.find("section E (from 0x48000) differs at offset 0x0") != std::string::npos, !imageMatches) << rest;
  EXPECT_EQ(test::ReadFile(dir.File("out/run1-section-1-E.bin")), imageBytes.substr(0x48000, 100));
  EXPECT_NE(test::ReadFile(dir.File("out/transcript.txt")).find("run 1 ends"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Image, MeterExecutable, testing::Bool());

}  // namespace
}  // namespace qr
