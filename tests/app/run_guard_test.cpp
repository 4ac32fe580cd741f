// The run's guard in the window, tried as a technician would: clicks, keys and file choices during
// a run, failed loads, a settings file without a crystal, a meter that falls silent, boxes at
// start, clicks during file jobs and a close during a run. Where a meter is on the line, what it
// received is checked, not only what the window shows.

#include <QTimer>

#include "app/meter_window.h"
#include "controls/banded_progress_bar.h"
#include "platform/messages.h"
#include "worker/protocol.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

std::string Section(size_t payload, char tag) { return SectionFile(Pattern(payload, 5), tag); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using GuardWithMeter = MeterWindowTest;

// The inputs of a run: the line settings, the crystal and the firmware.
constexpr int kRunInputs[] = {IDC_PORT, IDC_BAUD, IDC_PARITY, IDC_CRYSTAL, IDC_CHOOSE};

TEST_F(GuardWithMeter, AFirmwareChoiceDuringARunIsNotTakenAndTheMeterGetsTheWholeImage) {
  StartMeter([](sim::MeterSimOptions& opt) { opt.timeoutMs = 5000; });
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Logged("3.Loading update data...."); }, 30s));
  // The technician tries to choose the firmware again and cancels the dialog.
  dialogs.openAnswers.push_back({});
  EXPECT_FALSE(Button(IDC_CHOOSE)->isEnabled());
  Click(IDC_CHOOSE);
  QTest::keyClick(dlg.get(), Qt::Key_1, Qt::AltModifier);
  dlg->OnChooseFirmware();
  EXPECT_EQ(dialogs.filters.size(), 1u) << "the firmware dialog was opened during the run";
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));
  EXPECT_EQ(Log().back(), "5.Update finished!!!");
  ExpectTheMeterGotTheImage();
  EXPECT_TRUE(dialogs.boxes.empty());
  for (int id : kRunInputs) EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
}

TEST_F(GuardWithMeter, TheLineAndTheCrystalTakeNoChangeBeforeTheMeterAsks) {
  // A different first-stage loader for the crystal a key press would pick: sent, it would show.
  dir.Write("Lib/Qr7430C/Pgm_16M.bin", SectionFile(Pattern(300, 9)));
  StartMeter({}, {}, true);
  ChooseAndUpdate();
  ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  for (int id : kRunInputs) EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << id;
  // Keys and clicks on each line control, and on the crystal (27M, the last item).
  for (int id : {IDC_PORT, IDC_BAUD, IDC_PARITY}) {
    QTest::keyClick(Combo(id), Qt::Key_Down);
    QTest::mouseClick(Combo(id), Qt::LeftButton);
  }
  QTest::keyClick(Combo(IDC_CRYSTAL), Qt::Key_Up);
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com1");
  EXPECT_EQ(Combo(IDC_BAUD)->currentText(), "115200");
  EXPECT_EQ(Combo(IDC_PARITY)->currentText(), "None");
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentText(), "27M");
  SwitchMeterOn();
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));
  EXPECT_EQ(Log().back(), "5.Update finished!!!");
  ExpectTheMeterGotTheImage();
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(ReadFile(dir.File("Lib/QR7430.ini")).find("portno"), std::string::npos);
}

class SilentMeter : public MeterWindowTest, public testing::WithParamInterface<const char*> {};

// The meter stops answering: silent when it should ask for the logo, or it sends its request for
// the parameter block twice in one go, which the protocol must ignore, and waits for the block.
TEST_P(SilentMeter, EndsTheRunWithABoxThatSaysWhatWasUnderWayAndWhatToCheck) {
  const bool doubled = std::string(GetParam()) == "doubled";
  StartMeter(
      [&](sim::MeterSimOptions& opt) {
        (doubled ? opt.doubled : opt.silentAt) = doubled ? "S" : "E";
        opt.timeoutMs = 10000;
      },
      "[UPDATE]\nsilence=4\n");
  ChooseAndUpdate();
  EXPECT_EQ(dlg->SilenceLimit(), 4s);
  ASSERT_TRUE(ServeUntil([&] { return !dialogs.boxes.empty(); }, 30s));
  const Box box = dialogs.boxes[0];
  EXPECT_EQ(box.caption, "Warning");
  EXPECT_TRUE(Contains(box.text, "for 4 s")) << box.text;
  EXPECT_TRUE(Contains(box.text, doubled ? "at the end of loader 2" : "at section F at ")) << box.text;
  for (const char* check : {"cable", "hub", "power"}) EXPECT_TRUE(Contains(box.text, check)) << box.text;
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  // The cause follows the stop on one row of its own; the whole explanation is in the box, in the
  // row's tooltip and in Save&Info's file.
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"Stop updating!!!", "Cause: silent meter"}));
  auto* list = Control<QListWidget>(IDC_LOG);
  EXPECT_TRUE(Contains(list->item(list->count() - 1)->toolTip().toStdString(), box.text));
  ASSERT_FALSE(dlg->Notes().empty());
  EXPECT_EQ(dlg->Notes().back(), "Cause: silent meter (silent_meter). " + box.text);
  dialogs.saveAnswers.push_back({QString::fromStdString(dir.File("info.txt"))});
  dlg->OnSaveInfo();
  EXPECT_TRUE(Contains(ReadFile(dir.File("info.txt")), "----Notes:\r\nCause: silent meter (silent_meter). " + box.text))
      << ReadFile(dir.File("info.txt"));
  for (int id : kRunInputs) EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
  EXPECT_FALSE(Logged("5.Update finished!!!"));
  // A failed run shows no progress it did not make.
  EXPECT_EQ(Control<CBandedProgressBar>(IDC_PROGRESS)->Pos(), 0);
  sim->Stop();
  ASSERT_TRUE(meterRuns.wait_for(10s) == std::future_status::ready);
  const bool asPlanned = meterRuns.get();
  // A silent meter got nothing more from the window.
  if (!doubled) {
    EXPECT_TRUE(asPlanned);
  }
  for (const std::string& p : sim->Problems()) {
    if (!doubled || !Contains(p, "parameter block")) ADD_FAILURE() << "meter: " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentMeter, testing::Values("silent", "doubled"));

// A missing loader gives one box and ends the run: the boot ROM, asking again, gets no second box
// (it came back after each OK, and Cancel, Exit and the close button were never reachable).
TEST_F(GuardWithMeter, AMissingLoaderEndsTheRunWithOneBox) {
  StartMeter([](sim::MeterSimOptions& opt) { opt.timeoutMs = 5000; });
  std::remove(dir.File("Lib/Qr7430C/Pgm_27M.bin").c_str());
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));
  // The boot ROM asks again: its request is received text now.
  ASSERT_TRUE(ServeUntil([&] { return !dlg->ReceivedLines().empty(); }, 30s));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(dialogs.boxes[0].text.starts_with("Open pgm1 failed!")) << dialogs.boxes[0].text;
  std::string log;
  for (const std::string& line : Log()) log += line;
  EXPECT_TRUE(Logged("Cause: loader missing")) << log;
  EXPECT_FALSE(Logged("5.Update finished!!!"));
  for (int id : kRunInputs) EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
}

// One stray 'D' right after the last section: the meter has not programmed anything, so the run
// fails with a box that says so, never "5.Update finished!!!".
TEST_F(GuardWithMeter, AStrayFinishBeforeProgrammingFailsTheRun) {
  StartMeter([](sim::MeterSimOptions& opt) {
    opt.strays = {{"E", 0x44}};
    opt.timeoutMs = 5000;
  });
  ChooseAndUpdate();
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 30s));
  EXPECT_FALSE(Logged("5.Update finished!!!"));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(Contains(dialogs.boxes[0].text, "finished while it took its sections")) << dialogs.boxes[0].text;
  EXPECT_EQ(Control<CBandedProgressBar>(IDC_PROGRESS)->Pos(), 0);
  sim->Stop();
  ASSERT_TRUE(meterRuns.wait_for(10s) == std::future_status::ready);
  ASSERT_EQ(sim->Sections().size(), 1u) << "the font only: the logo was not sent";
  EXPECT_EQ(sim->Sections()[0].first, 'F');
}

TEST_F(WindowTest, TheSilenceLimitIsThirtySecondsUnlessTheSettingsFileSaysOtherwise) {
  OpenWindow();
  EXPECT_EQ(dlg->SilenceLimit(), 30s);
}

TEST_F(WindowTest, CancelAlwaysCancelsAndACancelledChoiceKeepsThePreviousOne) {
  OpenWindow();
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  // A cancelled dialog changes nothing: the firmware chosen before stays, Update goes.
  dialogs.openAnswers.push_back({});
  Click(IDC_CHOOSE);
  EXPECT_TRUE(dlg->FileChosen());
  const size_t logLines = Log().size();
  Click(IDC_UPDATE);
  ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  // During the run, even a firmware choice that reached the window would change nothing.
  dialogs.openAnswers.push_back({});
  dlg->OnChooseFirmware();
  Click(IDC_UPDATE);
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(Log().back(), "Stop updating!!!");
  EXPECT_EQ(Log().size(), logLines + 2);  // "Ready to update program......" and the stop
  ASSERT_TRUE(ServeUntil([&] { return LastOpen() == "open 1 115200,N,8,1"; }));
}

struct FailedLoad {
  const char* name;
  std::function<std::string(TempDir&)> make;  // the file, made; its path
};

class FailedLoadWindow : public WindowTest, public testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedLoadWindow, LeavesNothingUpdateMaySendUntilTheFirmwareIsChosenAgain) {
  OpenWindow();
  const std::string good = dir.Write("font.bin", Section(100, 'F'));
  const std::string bad = GetParam().make(dir);
  dialogs.openAnswers.push_back({QString::fromStdString(good), QString::fromStdString(bad)});
  Click(IDC_CHOOSE);
  // A refusal may come as a posted error status, shown after the job.
  ASSERT_TRUE(ServeUntil([&] { return app.g_bBusy == 0 && !dialogs.boxes.empty(); }, 3s)) << "the load said nothing";
  ServeUntil([] { return false; }, 50ms);
  const size_t boxes = dialogs.boxes.size();
  const std::vector<std::string> before = PortEvents();

  Click(IDC_UPDATE);
  ASSERT_EQ(dialogs.boxes.size(), boxes + 1);
  const Box refusal = dialogs.boxes.back();
  EXPECT_EQ(refusal.caption, "Warning");
  EXPECT_TRUE(Contains(refusal.text, bad)) << refusal.text;
  EXPECT_TRUE(Contains(refusal.text, "Choose the firmware again")) << refusal.text;
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  ServeUntil([] { return false; }, 100ms);
  EXPECT_EQ(PortEvents(), before) << "the meter's line was touched";

  dialogs.openAnswers.push_back({QString::fromStdString(good)});
  Click(IDC_CHOOSE);
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailedLoadWindow,
    testing::Values(FailedLoad{"NotARegularFile",
                               [](TempDir& d) {
                                 d.Write("folder.bin/inside", "");
                                 return d.File("folder.bin");
                               }},
                    FailedLoad{"Missing", [](TempDir& d) { return d.File("gone.bin"); }},
                    FailedLoad{"WrongType", [](TempDir& d) { return d.Write("notes.txt", "not firmware"); }},
                    FailedLoad{"Empty", [](TempDir& d) { return d.Write("empty.bin", ""); }},
                    // Four bytes at 0x4000 whose checksum is wrong (0xAC is right).
                    FailedLoad{"DamagedSRecords",
                               [](TempDir& d) { return d.Write("code.s", "S309000040000102030400\nS70500000000FA\n"); }}),
    [](const testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

// The cable pulled during a run: the worker closes the port, reports it not open and says so in its
// box; the run is over, and the window gives its inputs back.
// A window with a run under way on the scripted port.
class RunningWindow : public WindowTest {
 protected:
  void StartRun() {
    OpenWindow();
    dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
    Click(IDC_CHOOSE);
    Click(IDC_UPDATE);
    ASSERT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  }
};

TEST_F(RunningWindow, ALostLineEndsTheRun) {
  StartRun();
  dlg->PostMessage(WM_WORKER_STATUS, STATUS_PROGRESS, 20);
  dlg->PostMessage(WM_WORKER_STATUS, STATUS_PORT, 0);
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }));
  EXPECT_EQ(app.g_bUpdating, 0u);
  EXPECT_EQ(Control<CBandedProgressBar>(IDC_PROGRESS)->Pos(), 0);
  for (int id : kRunInputs) EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
}

// A port that will not open at the boot rate ends the run with its box, not at the silence limit.
TEST_F(WindowTest, AnUpdateWhoseLineWillNotOpenEndsAtOnce) {
  OpenWindow();
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  scripted->FailOpen(1);
  Click(IDC_UPDATE);
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Update"; }, 5s));
  EXPECT_EQ(app.g_bUpdating, 0u);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(Contains(dialogs.boxes[0].text, "Can't open port!"));
  for (int id : kRunInputs) EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
}

TEST_F(WindowTest, NoCrystalRefusesUpdateUpFront) {
  dir.Write("Lib/QR7430.ini", "[PLANT]\nXTLO=9\n");
  OpenWindow();
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentIndex(), -1);
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  const size_t opens = PortOpens();
  Click(IDC_UPDATE);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, kNoCrystalText);
  EXPECT_EQ(dialogs.boxes[0].caption, "Warning");
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  ServeUntil([] { return false; }, 100ms);
  EXPECT_EQ(PortOpens(), opens);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

TEST_F(WindowTest, FilesNamedAtStartLoadOnceTheBoxAtStartIsClosedAndTheWindowStaysUsable) {
  auto port = std::make_unique<ScriptedPort>();
  port->FailOpen(1);
  const QString font = QString::fromStdString(dir.Write("font.bin", Section(100, 'F')));
  // The technician reads the "Can't open port!" box for a while before pressing OK.
  bool readingBox = false;
  dialogs.onBox = [&](const Box&) {
    if (readingBox) return;
    readingBox = true;
    ServeUntil([] { return false; }, 300ms);
    readingBox = false;
  };
  dlg = std::make_unique<CMainDlg>(app, dialogs, std::move(port));
  QTimer::singleShot(0, dlg.get(), [&] { dlg->ChooseFirmwareFiles({font}); });
  // A window that can no longer load anything is let go after a while, so the test ends.
  QTimer::singleShot(8000, dlg.get(), [&] { dlg->OnExit(); });
  dlg->show();
  ASSERT_TRUE(ServeUntil([&] { return dlg->FileChosen() && app.g_bBusy == 0 && Log().size() >= 2; }, 6s));
  ASSERT_GE(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(Contains(dialogs.boxes[0].text, "Can't open port!"));
  EXPECT_EQ(Log(), (std::vector<std::string>{"----Include Files:", font.toStdString()}));
  // Still usable: another choice, then the close.
  dialogs.openAnswers.push_back({font});
  Click(IDC_CHOOSE);
  EXPECT_EQ(dialogs.filters.size(), 1u);
  dlg->close();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(dlg->EndedByExit());
}

// Three files chosen while the worker still holds a job that takes a while (a large file): g_bBusy
// stays raised for 150 ms, and the window waits, serving events. `meanwhile` is what the user does
// at the first moment the window serves them; it returns whether the loads were still going on.
class SlowJobWindow : public WindowTest {
 protected:
  QStringList ChooseThreeFilesAnd(const std::function<void()>& meanwhile) {
    OpenWindow();
    QStringList files;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      files << QString::fromStdString(dir.Write(name, Section(100, 'F')));
    dialogs.openAnswers.push_back(files);
    bool duringLoad = false;
    dialogs.onOpen = [&] {
      app.g_bBusy = 1;
      QTimer::singleShot(150, dlg.get(), [this] { app.ReleaseBusy(); });
      QTimer::singleShot(0, dlg.get(), [&] {
        duringLoad = Log().size() < 4;
        EXPECT_EQ(dlg->cursor().shape(), Qt::WaitCursor);
        meanwhile();
      });
    };
    Click(IDC_CHOOSE);
    dialogs.onOpen = nullptr;
    EXPECT_TRUE(duringLoad) << "the loads were over before the user acted";
    return files;
  }
};

TEST_F(SlowJobWindow, UpdatePressedWhileFilesLoadRunsOnceTheyAreLoaded) {
  const QStringList files = ChooseThreeFilesAnd([&] { Click(IDC_UPDATE); });
  ASSERT_TRUE(ServeUntil([&] { return Button(IDC_UPDATE)->text() == "&Cancel"; }, 5s));
  EXPECT_EQ(dlg->cursor().shape(), Qt::ArrowCursor);
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{files[2].toStdString(), "Ready to update program......"}));
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(WindowTest, UpdatePressedWhileAFailingFileLoadsSaysWhyNot) {
  OpenWindow();
  const std::string notes = dir.Write("notes.txt", "not firmware");
  dialogs.openAnswers.push_back({QString::fromStdString(notes)});
  // Pressed while the load's own box is up, which the window serves while it waits.
  dialogs.onBox = [&](const Box&) {
    dialogs.onBox = nullptr;
    dlg->OnUpdateCancel();
  };
  Click(IDC_CHOOSE);
  ASSERT_TRUE(ServeUntil([&] { return dialogs.boxes.size() == 2; }, 5s));
  EXPECT_TRUE(Contains(dialogs.boxes[1].text, notes)) << dialogs.boxes[1].text;
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
}

// The close ends the load once the file under way is loaded; the rest are not loaded.
TEST_F(SlowJobWindow, AClosePressedWhileFilesLoadClosesOnceTheFileUnderWayIsLoaded) {
  const QStringList files = ChooseThreeFilesAnd([&] {
    dlg->close();
    EXPECT_TRUE(dlg->isVisible());
  });
  ASSERT_TRUE(ServeUntil([&] { return !dlg->isVisible(); }, 5s));
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.back(), "Stopped after 1 of 3 files.");
  EXPECT_EQ(std::find(log.begin(), log.end(), files[2].toStdString()), log.end());
  EXPECT_FALSE(dlg->FileChosen());
  EXPECT_EQ(app.g_bBusy, 0u);
  ASSERT_TRUE(ServeUntil([&] { return app.g_dwWorkerThreadId == 0; }));
}

TEST_F(RunningWindow, ClosingDuringARunAsksFirstAndCancelsTheRunWhenConfirmed) {
  StartRun();
  dialogs.answers = {false};
  dlg->close();
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(Contains(dialogs.questions[0].text, "update is under way")) << dialogs.questions[0].text;
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  EXPECT_EQ(app.g_bUpdating, 1u);

  dialogs.answers = {true};
  dlg->close();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(Log().back(), "Stop updating!!!");
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(app.g_bUpdating, 0u);
  ASSERT_TRUE(ServeUntil([&] { return app.g_dwWorkerThreadId == 0; }));
  const std::vector<std::string> events = PortEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.end()[-2], "open 1 115200,N,8,1");
}

}  // namespace
}  // namespace qr::test
