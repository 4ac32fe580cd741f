// The main window's handlers: firmware choice, Update and Cancel, closing, keys, worker statuses,
// the port button and lamp, the system menu.

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>

#include "app/main_app.h"
#include "app/window_fixture.h"
#include "controls/banded_progress_bar.h"
#include "controls/flat_image_button.h"
#include "platform/messages.h"
#include "platform/version_info.h"
#include "support/file_size_limit.h"
#include "support/pause_recorder.h"

namespace qr::test {
namespace {

// A section file of the form the image loader takes: a big-endian length, the data, the tag.
std::string Section(size_t payload, char tag) { return SectionFile(Pattern(payload, 5), tag); }

// The disk under the window's trace fills: its log says so once, however many events follow.
TEST_F(WindowTest, ATraceThatCannotBeWrittenIsSaidOnceInTheLog) {
  std::string error;
  std::unique_ptr<TraceFile> trace = TraceFile::Create(dir.File("window.trace"), "test", error);
  ASSERT_TRUE(trace) << error;
  FileSizeLimit limit(ReadFile(dir.File("window.trace")).size() + 10);
  dlg = std::make_unique<CMainDlg>(app, dialogs, std::make_unique<ScriptedPort>(ScriptedPort::Line::Instant),
                                   nullptr, trace.get());
  KeepOffTheDesktop();
  dlg->show();
  const std::string said = "The trace could not be written: " + dir.File("window.trace") + ": File too large.";
  auto times = [&] {
    std::string log;
    for (const std::string& line : Log()) log += line;
    size_t n = 0;
    for (size_t at = 0; (at = log.find(said, at)) != std::string::npos; at += said.size()) ++n;
    return n;
  };
  ASSERT_TRUE(ServeUntil([&] { return times() > 0; })) << testing::PrintToString(Log());
  // More events for the trace: the port reopened at another rate.
  Combo(IDC_BAUD)->setCurrentIndex(1);
  emit Combo(IDC_BAUD)->activated(1);
  ASSERT_TRUE(ServeUntil([&] { return dlg->PortReports() >= 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(times(), 1u) << testing::PrintToString(Log());
  dlg.reset();
}

TEST_F(WindowTest, StartsWithItsCaptionControlsAndThePortRequest) {
  OpenWindow();
  EXPECT_EQ(dlg->windowTitle().toStdString(), "Ostral寻星仪升级工具 " + GetVersionString());
  EXPECT_EQ(Combo(IDC_PORT)->currentText(), "com1");
  EXPECT_EQ(Combo(IDC_CRYSTAL)->currentText(), "4M");
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_FALSE(Control<CFlatImageButton>(IDC_LAMP)->isEnabled());
  EXPECT_EQ(Control<QLineEdit>(IDC_COMMANDTEXT)->text(), "reset");
  EXPECT_FALSE(dlg->FileChosen());
  EXPECT_EQ(app.g_bReserveProgram, 0u);
  // Shown and hidden as the layout has them.
  for (int id : {IDC_PORT, IDC_BAUD, IDC_PARITY, IDC_CRYSTAL, IDC_CHOOSE, IDC_UPDATE, IDC_EXIT, IDC_LOG, IDC_LOGO})
    EXPECT_TRUE(dlg->findChild<QWidget*>(QString::number(id))->isVisible()) << id;
  for (int id : {IDC_PORTBUTTON, IDC_CHIPTYPE, IDC_SAVEASBIN, IDC_SAVEINFO, IDC_CLEAR, IDC_COMMAND, IDC_RXLIST,
                 IDC_COMMANDTEXT, IDC_DATABITS, IDC_STOPBITS, IDC_LAMP, IDC_RESERVE})
    EXPECT_FALSE(dlg->findChild<QWidget*>(QString::number(id))->isVisible()) << id;
  EXPECT_EQ(LastOpen(), "open 1 115200,N,8,1");
  EXPECT_TRUE(dialogs.boxes.empty());
  // The empty log shows no scroll bar, as a list box shows it only once the lines overflow.
  EXPECT_FALSE(Control<QListWidget>(IDC_LOG)->verticalScrollBar()->isVisible());
  dlg->activateWindow();
  ServeUntil([&] { return QApplication::focusWidget() != nullptr; }, std::chrono::milliseconds(500));
  EXPECT_EQ(QApplication::focusWidget(), Combo(IDC_PORT));
}

TEST_F(WindowTest, UpdateWithoutChosenFirmwareOnlyAsksForIt) {
  OpenWindow();
  const size_t opens = PortOpens();
  Click(IDC_UPDATE);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, "Please open file first!");
  EXPECT_EQ(dialogs.boxes[0].caption, "Warning");
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);

  // A cancelled firmware dialog leaves the same state.
  dialogs.openAnswers.push_back({});
  Click(IDC_CHOOSE);
  EXPECT_FALSE(dlg->FileChosen());
  Click(IDC_UPDATE);
  EXPECT_EQ(dialogs.boxes.size(), 2u);
  ServeUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(PortOpens(), opens);
}

TEST_F(WindowTest, ThreeFilesAreLoggedAndLoadedInOrderAndABoxOnTheWayIsAnswered) {
  OpenWindow();
  const std::string font = dir.Write("font.bin", Section(100, 'F'));
  const std::string wrong = dir.Write("notes.txt", "not firmware");
  const std::string logo = dir.Write("logo.bin", Section(60, 'E'));
  dialogs.openAnswers.push_back({QString::fromStdString(font), QString::fromStdString(wrong),
                                 QString::fromStdString(logo)});
  Click(IDC_CHOOSE);
  EXPECT_TRUE(dlg->FileChosen());
  EXPECT_EQ(dialogs.filters.at(0), "s,bin文件 (*.bin;*.s)|*.bin;*.s|所有文件 (*.*)|*.*||");
  ASSERT_TRUE(ServeUntil([&] { return app.g_bBusy == 0; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"----Include Files:", font, wrong, logo}));
  // The middle file's box names it, once the last one was loaded too.
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Error");
  EXPECT_EQ(dialogs.boxes[0].icon, BoxIcon::Error);
  EXPECT_EQ(dialogs.boxes[0].text,
            "1 of the 3 files chosen was not taken:\n" + wrong + ": The open file is not the right type!");
}

TEST_F(WindowTest, LongPathsAreCutIntoFortyByteLinesWithoutSplittingACharacter) {
  OpenWindow();
  const std::string file = dir.Write("固件固件固件固件固件固件固件固件.bin", Section(100, 'F'));
  dialogs.openAnswers.push_back({QString::fromStdString(file)});
  Click(IDC_CHOOSE);
  ASSERT_TRUE(ServeUntil([&] { return app.g_bBusy == 0; }));
  std::string joined;
  for (size_t i = 1; i < Log().size(); ++i) {
    EXPECT_LE(Log()[i].size(), 40u);
    EXPECT_EQ(Log()[i].find("\xEF\xBF\xBD"), std::string::npos) << "a cut character: " << Log()[i];
    joined += Log()[i];
  }
  EXPECT_EQ(joined, file);
}

TEST_F(WindowTest, UpdateThenCancel) {
  OpenWindow();
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  Combo(IDC_CRYSTAL)->setCurrentIndex(1);  // 8M: the boot rate is 19200
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
  EXPECT_EQ(app.g_bUpdating, 1u);
  ASSERT_TRUE(ServeUntil([&] { return LastOpen() == "open 1 19200,N,8,1"; }));
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  ASSERT_TRUE(ServeUntil([&] { return LastOpen() == "open 1 115200,N,8,1"; }));
  const std::vector<std::string> log = Log();
  // The stop the user asked for: "Stop updating!!!" and nothing after it.
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"Ready to update program......", "Stop updating!!!"}));
  EXPECT_TRUE(dialogs.boxes.empty()) << "the user's own stop needs no box";
}

TEST_F(WindowTest, UpdateIsRefusedWhileTheImageHoldsARefusedSection) {
  OpenWindow();
  // The font region of the small layout is 0x10000 bytes: this font does not fit it.
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(0x10000, 'F')))});
  Click(IDC_CHOOSE);
  ASSERT_TRUE(ServeUntil([&] { return dialogs.boxes.size() == 1; }));
  EXPECT_EQ(dialogs.boxes[0].text, "Font section is too large!");
  EXPECT_EQ(dialogs.boxes[0].caption, "Warning");
  EXPECT_EQ(dialogs.boxes[0].icon, BoxIcon::Error);

  const size_t opens = PortOpens();
  Click(IDC_UPDATE);
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[1].caption, "Warning");
  EXPECT_NE(dialogs.boxes[1].text.find("font"), std::string::npos) << dialogs.boxes[1].text;
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(app.g_bUpdating, 0u);
  ServeUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(PortOpens(), opens);

  // Chosen again, with a font that fits: Update goes.
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("small.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
}

TEST_F(WindowTest, ClosingIsRefusedWhileTheWorkerHoldsAJobAndTellsItToQuitAfter) {
  OpenWindow();
  app.g_bBusy = 1;
  dlg->close();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_NE(app.g_dwWorkerThreadId, 0u);
  app.g_bBusy = 0;
  dlg->close();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  ASSERT_TRUE(ServeUntil([&] { return app.g_dwWorkerThreadId == 0; }));
  EXPECT_EQ(PortEvents().back(), "close");
}

TEST_F(WindowTest, ExitEndsTheWindowAtOnceWithoutTellingTheWorker) {
  OpenWindow();
  app.g_bUpdating = 1;
  Click(IDC_EXIT);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_TRUE(dlg->EndedByExit());
  EXPECT_NE(app.g_dwWorkerThreadId, 0u);
}

TEST_F(WindowTest, EnterAndEscapeDoNothing) {
  OpenWindow();
  for (QWidget* target : {static_cast<QWidget*>(dlg.get()), static_cast<QWidget*>(Combo(IDC_BAUD)),
                          static_cast<QWidget*>(Button(IDC_UPDATE)), static_cast<QWidget*>(Button(IDC_EXIT))}) {
    target->setFocus();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
  }
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dialogs.boxes.empty());  // Update was not pressed either
  EXPECT_FALSE(dlg->EndedByExit());
}

TEST_F(WindowTest, WorkerStatusesMoveTheBarTheCaptionAndTheLamp) {
  OpenWindow();
  auto* bar = Control<CBandedProgressBar>(IDC_PROGRESS);
  auto* lamp = Control<CFlatImageButton>(IDC_LAMP);
  auto lampColour = [&] { return QColor(lamp->ActiveImage().pixel(7, 7)); };

  dlg->PostMessage(WM_WORKER_STATUS, STATUS_PORT, 0);
  ServeUntil([] { return false; }, std::chrono::milliseconds(20));
  const QColor grey = lampColour();
  EXPECT_LT(std::abs(grey.red() - grey.green()), 30);
  dlg->PostMessage(WM_WORKER_STATUS, STATUS_PORT, 1);
  ServeUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_GT(lampColour().green(), lampColour().red() + 60) << "green lamp";

  dlg->PostMessage(WM_WORKER_STATUS, STATUS_PROGRESS, 42);
  dlg->PostMessage(WM_WORKER_STATUS, STATUS_TEXT, 0, "a status line");
  ServeUntil([] { return false; }, std::chrono::milliseconds(20));
  const std::vector<std::string> before = Log();
  const size_t boxes = dialogs.boxes.size();
  dlg->PostMessage(WM_WORKER_STATUS, 0, 7, "code 0");
  dlg->PostMessage(WM_WORKER_STATUS, 7, 7, "code 7");
  ServeUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(bar->Pos(), 42);
  EXPECT_EQ(Log().back(), "a status line");

  Button(IDC_UPDATE)->setText("&Cancel");
  dlg->PostMessage(WM_WORKER_STATUS, STATUS_DONE, 0);
  ServeUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(bar->Pos(), 0);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Update");
  EXPECT_EQ(Log().size(), before.size());  // codes 0 and 7 did nothing
  EXPECT_EQ(dialogs.boxes.size(), boxes);
}

TEST_F(WindowTest, PortButtonAlternatesItsCaptionAndTheLamp) {
  OpenWindow();
  QPushButton* port = Button(IDC_PORTBUTTON);
  EXPECT_EQ(port->text(), "打开端口");
  const size_t opens = PortOpens();
  dlg->OnPortButton();
  EXPECT_EQ(port->text(), "Close&Port");
  dlg->OnPortButton();
  EXPECT_EQ(port->text(), "Open&Port");
  ASSERT_TRUE(ServeUntil([&] { return PortEvents().back() == "close"; }));
  EXPECT_EQ(PortOpens(), opens + 1);
}

TEST_F(WindowTest, ReserveProgramFollowsTheBox) {
  OpenWindow();
  auto* box = Control<QCheckBox>(IDC_RESERVE);
  box->setVisible(true);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
  EXPECT_EQ(app.g_bReserveProgram, 1u);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
  EXPECT_EQ(app.g_bReserveProgram, 0u);
}

TEST_F(WindowTest, SaveAsBinAsksForTheFileAndTheWorkerWritesIt) {
  OpenWindow();
  dialogs.openAnswers.push_back({QString::fromStdString(dir.Write("font.bin", Section(100, 'F')))});
  Click(IDC_CHOOSE);
  const std::string out = dir.File("FlashMap.bin");
  dialogs.saveAnswers.push_back({QString::fromStdString(out)});
  dlg->OnSaveAsBin();
  EXPECT_EQ(dialogs.defaultNames.at(0), "FlashMap.bin");
  EXPECT_EQ(dialogs.filters.back(), "Bin文件(*.bin)|*.bin|所有文件(*.*)|*.*||");
  ASSERT_TRUE(ServeUntil([&] { return app.g_bBusy == 0; }));
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"----Save Files To:", out}));
  EXPECT_EQ(ReadFile(out).size(), 0x50000u);  // the small layout's image: five blocks of 64 KiB
}

// With Qt's own message box: the worker's box is shown on the window's thread, modal, while the
// worker waits for it; the window's events go on meanwhile.
TEST_F(WindowTest, AWorkerBoxIsModalAndTheWindowGoesOnServingStatusesWhileItIsOpen) {
  QtDialogs real;
  useDialogs = &real;
  OpenWindow();
  bool boxSeen = false, lineShownMeanwhile = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || boxSeen) return;
    boxSeen = true;
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(), "The open file is not the right type!");
    EXPECT_EQ(app.g_bBusy, 1u);  // the worker is still inside its load job, waiting for the box
    dlg->PostMessage(WM_WORKER_STATUS, STATUS_TEXT, 0, "meanwhile");
    lineShownMeanwhile = ServeUntil([&] { return Log().back() == "meanwhile"; }, std::chrono::seconds(5));
    box->button(QMessageBox::Ok)->click();
  });
  poll.start(10);
  dlg->ChooseFirmwareFiles({QString::fromStdString(dir.Write("notes.txt", "not firmware"))});
  ASSERT_TRUE(ServeUntil([&] { return boxSeen && app.g_bBusy == 0; }));
  EXPECT_TRUE(lineShownMeanwhile);
}

// Archives made on Windows name their files in GBK: the names are no UTF-8, and stay bytes from
// the command line to the worker.
TEST_F(WindowTest, APortRequestIsFollowedByNoPause) {
  OpenWindow();
  const size_t opens = PortOpens();
  PauseRecorder pauses;
  dlg->RequestPortOpen();
  EXPECT_TRUE(pauses.Pauses().empty()) << pauses.Pauses().size();
  ASSERT_TRUE(ServeUntil([&] { return PortOpens() == opens + 1; }));
}

TEST_F(WindowTest, TheFirmwareDialogOpensInTheFolderOfTheLastChoice) {
  OpenWindow();
  const std::string font = dir.Write("firmware/v2/font.bin", Section(100, 'F'));
  dialogs.openAnswers.push_back({QString::fromStdString(font)});
  Click(IDC_CHOOSE);
  dialogs.openAnswers.push_back({});
  Click(IDC_CHOOSE);
  ASSERT_EQ(dialogs.folders.size(), 2u);
  EXPECT_EQ(dialogs.folders[0], "");
  EXPECT_EQ(dialogs.folders[1].toStdString(), dir.File("firmware/v2/"));
}

// Files named on the command line are a choice like the dialog's: the next dialog opens in their
// folder, not in the working folder.
TEST_F(WindowTest, TheFirmwareDialogOpensInTheFolderOfFilesNamedOnTheCommandLine) {
  OpenWindow();
  dlg->ChooseFirmwarePaths({dir.Write("from-the-command-line/font.bin", Section(100, 'F'))});
  ASSERT_TRUE(dlg->FileChosen());
  dialogs.openAnswers.push_back({});
  Click(IDC_CHOOSE);
  ASSERT_EQ(dialogs.folders.size(), 1u);
  EXPECT_EQ(dialogs.folders[0].toStdString(), dir.File("from-the-command-line/"));
}

// Every line of the label's text, laid out as the label wraps it, fits the label's width: none
// runs off its edge.
bool LinesFit(const QLabel& label) {
  QTextLayout layout(label.text(), label.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  bool fits = true;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(label.width());
    fits = fits && line.naturalTextWidth() <= label.width();
  }
  layout.endLayout();
  return fits;
}

// Qt's own box: a deep path wraps inside it and the reason after it stays in view; a box of many
// lines shows them in a list that scrolls.
TEST_F(WindowTest, ABoxWrapsADeepPathAndListsManyLines) {
  QtDialogs real;
  // Folders, and a name far longer than a line without any place to break in it.
  std::string deep = "/media/technician/USB_STICK";
  for (int i = 0; i < 6; ++i) deep += "/firmware_release_folder_" + std::to_string(i);
  for (int i = 0; i < 8; ++i) deep += "/Ostral_QR7430_meter_firmware_package_release_candidate_build_01000001_for_the_line_" + std::to_string(i);
  const QString wrapped = QString::fromStdString("Cannot save the received text to " + deep + "/stbinfo.txt:\nNo space left on device");
  QStringList many{QStringLiteral("40 of the 40 files chosen were not taken:")};
  for (int i = 0; i < 40; ++i) many << QString::fromStdString(deep + "/file" + std::to_string(i) + ".txt: not the right type");
  struct Seen {
    bool fits = false;
    int listed = -1;
  };
  std::vector<Seen> seen;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    Seen s;
    // Within the screen, and the label's lines within the label.
    s.fits = label && box->width() <= box->screen()->availableGeometry().width() &&
             label->geometry().right() < box->width() && LinesFit(*label);
    auto* list = box->findChild<QListWidget*>(QStringLiteral("boxList"));
    s.listed = list ? list->count() : -1;
    seen.push_back(s);
    box->button(QMessageBox::Ok)->click();
  });
  poll.start(10);
  real.ShowBox(nullptr, wrapped, QStringLiteral("Error"), BoxIcon::Error);
  real.ShowBox(nullptr, many.join(QLatin1Char('\n')), QStringLiteral("Warning"), BoxIcon::Warning);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].fits);
  EXPECT_EQ(seen[0].listed, -1);
  EXPECT_TRUE(seen[1].fits);
  EXPECT_EQ(seen[1].listed, 40);
}

TEST_F(WindowTest, AFileNamedInGbkOnTheCommandLineLoadsAndUpdates) {
  OpenWindow();
  const std::string gbk = dir.Write("\xB9\xCC\xBC\xFE.bin", Section(100, 'F'));  // "固件" in GBK
  const std::string cwd = QDir::currentPath().toStdString();
  QDir::setCurrent(QString::fromStdString(dir.Path()));
  const std::string absolute = AbsolutePath("\xB9\xCC\xBC\xFE.bin");
  QDir::setCurrent(QString::fromStdString(cwd));
  EXPECT_EQ(absolute, gbk);
  dlg->ChooseFirmwarePaths({absolute});
  ASSERT_TRUE(ServeUntil([&] { return app.g_bBusy == 0; }));
  ServeUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text;
  Click(IDC_UPDATE);
  EXPECT_EQ(Button(IDC_UPDATE)->text(), "&Cancel");
}

TEST(SystemMenu, HasTheAboutItemOnlyWhenItsTextIsNotEmpty) {
  QWidget window;
  QMenu full, bare;
  BuildSystemMenu(full, &window, LoadStringResource(101));
  BuildSystemMenu(bare, &window, QString());
  ASSERT_EQ(full.actions().size(), 4);
  EXPECT_TRUE(full.actions()[2]->isSeparator());
  EXPECT_EQ(full.actions()[3]->text(), "关于 Karnosel(&A)...");
  EXPECT_EQ(full.actions()[3]->data().toInt(), 16);
  EXPECT_EQ(bare.actions().size(), 2);
}

}  // namespace
}  // namespace qr::test
