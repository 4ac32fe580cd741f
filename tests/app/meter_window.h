#pragma once
// The main window against the simulated meter over a pseudo-terminal, with real pauses: what the
// meter received is what the window sent, checked against the image the engine makes of the files.

#include <future>
#include <functional>

#include "app/window_fixture.h"
#include "meter_sim.h"
#include "support/firmware_choice.h"
#include "support/meter_run.h"

namespace qr::test {

class MeterWindowTest : public WindowTest {
 protected:
  ~MeterWindowTest() override {
    SwitchMeterOn();
    EndMeterRuns(sim.get(), meterRuns, HasFailure());
    dlg.reset();
  }

  // A variant C meter with a 27M crystal that asks for the font and the logo, checking the loaders
  // and both sections against the image the engine makes of the chosen files. `adjust` changes
  // the meter's options; `settings` is added to the settings file; `offUntilSwitchedOn` keeps the
  // meter from asking for loader 1 until the test calls SwitchMeterOn.
  void StartMeter(const std::function<void(sim::MeterSimOptions&)>& adjust = {}, const std::string& settings = {},
                  bool offUntilSwitchedOn = false) {
    files = {dir.Write("font.bin", SectionFile(Pattern(5000, 7), 'F')),
             dir.Write("logo.bin", SectionFile(Pattern(700, 8), 'E'))};
    RecordingWindow quiet;
    CFlashImage image(quiet);
    ChooseFirmware(image, dir, {"font.bin", "logo.bin"});
    sim::MeterSimOptions opt;
    opt.variant = 'C';
    opt.crystal = "27M";
    opt.sections = "FE";
    opt.timeoutMs = 20000;
    opt.expectLoader1 = dir.Write("Lib/Qr7430C/Pgm_27M.bin", SectionFile(Pattern(300, 1)));
    opt.expectLoader2 = dir.Write("Lib/Qr7430C/Pgm_7430C.bin", SectionFile(Pattern(3000, 2)));
    opt.expectImage = dir.Write("expected.bin", std::string(reinterpret_cast<const char*>(image.m_pFlashImage.get()),
                                                            CFlashImage::kImageSize));
    if (adjust) adjust(opt);
    sim = std::make_unique<sim::MeterSim>(opt);
    dir.Write("Lib/QR7430.ini", "[PLANT]\nXTLO=4\n[DEVICES]\ncom1=" + sim->DevicePath() + "\n" + settings);
    if (!offUntilSwitchedOn) SwitchMeterOn();
    meterRuns = std::async(std::launch::async, [this, on = power.get_future()] {
      // A meter switched on later: until then the line carries nothing.
      on.wait();
      return sim->Run();
    });
  }
  void SwitchMeterOn() {
    if (!switchedOn) power.set_value();
    switchedOn = true;
  }

  // `trace`: the window writes its trace there.
  void ChooseAndUpdate(TraceFile* trace = nullptr) {
    if (trace) {
      dlg = std::make_unique<CMainDlg>(app, dialogs, nullptr, nullptr, trace);
      KeepOffTheDesktop();
      dlg->show();
      ASSERT_TRUE(ServeUntil([&] { return dlg->PortReports() >= 1; }));
    } else {
      OpenWindowOn(nullptr);
    }
    dialogs.openAnswers.push_back({QString::fromStdString(files[0]), QString::fromStdString(files[1])});
    Click(IDC_CHOOSE);
    Click(IDC_UPDATE);
  }

  bool Logged(const std::string& line) {
    const std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  // The meter's run has ended, as planned and with everything it received as expected.
  void ExpectTheMeterGotTheImage() {
    ASSERT_TRUE(meterRuns.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    EXPECT_TRUE(meterRuns.get());
    for (const std::string& p : sim->Problems()) ADD_FAILURE() << "meter: " << p;
    // Each section file goes whole: its length, its data and its tag.
    ASSERT_EQ(sim->Sections().size(), 2u);
    EXPECT_EQ(sim->Sections()[0].second.size(), 5005u);
    EXPECT_EQ(sim->Sections()[1].second.size(), 705u);
  }

  std::vector<std::string> files;
  std::unique_ptr<sim::MeterSim> sim;
  std::future<bool> meterRuns;
  std::promise<void> power;
  bool switchedOn = false;
};

}  // namespace qr::test
