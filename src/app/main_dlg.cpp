#include "app/main_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "app/about_dlg.h"
#include "app/desktop_session.h"
#include "app/dialog_units.h"
#include "app/dialogs.h"
#include "app/file_drop.h"
#include "app/port_watch.h"
#include "app/received_line_text.h"
#include "controls/banded_progress_bar.h"
#include "controls/flat_image_button.h"
#include "controls/resource_bitmaps.h"
#include "controls/round_hover_button.h"
#include "platform/cn_comm.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/pause.h"
#include "platform/port_diagnostics.h"
#include "platform/profile.h"
#include "platform/version_info.h"
#include "worker/box_texts.h"
#include "worker/protocol.h"
#include "worker/ui_thread.h"

namespace qr {
namespace {

constexpr int IDS_ABOUTBOX = 101;
constexpr int IDM_ABOUTBOX = 16;

const char kCaption[] = "Ostral寻星仪升级工具";
const char kFirmwareFilter[] = "s,bin文件 (*.bin;*.s)|*.bin;*.s|所有文件 (*.*)|*.*||";
const char kImageFilter[] = "Bin文件(*.bin)|*.bin|所有文件(*.*)|*.*||";
const char kInfoFilter[] = "文本文件(*.txt)|*.txt|所有文件(*.*)|*.*||";
const char kNoPortText[] = "No port is chosen.\nChoose the meter's port (com1 to com6), then start again.";
// A device that is not there yet: the window opens its port when it comes (see OnDevicesChanged).
const char kPlugInHint[] = "\nPlug the adapter in: the window opens the port when it comes.";
const QString kUpdateCaption = QStringLiteral("&Update");
const QString kCancelCaption = QStringLiteral("&Cancel");
const QString kClosePortCaption = QStringLiteral("Close&Port");
const QString kOpenPortCaption = QStringLiteral("Open&Port");
const COLORREF kWhite = RGB(255, 255, 255);
// How often a run is looked at for the silence rule, and a waiting close for the worker's job.
constexpr int kRunLookMs = 500;
// From this many files on, a choice says in the log how a long load is stopped.
constexpr size_t kLoadRowsFrom = 20;

// Serves the window's events from inside one of its handlers. What was posted before that handler
// began (a box the worker asks for, which it waits on) is sent as well: the GLib event loop does not
// dispatch those again in a nested iteration, so the worker and the window would wait on each other.
void ServeEventsWhileWaiting() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A posted window message of the worker, delivered on the window's thread.
class WorkerEvent : public QEvent {
 public:
  WorkerEvent(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text)
      : QEvent(static_cast<QEvent::Type>(message)), wParam(wParam), lParam(lParam), text(std::move(text)) {}
  uintptr_t wParam;
  uintptr_t lParam;
  std::string text;
};

QString FromBytes(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string ToBytes(const QString& text) { return text.toUtf8().toStdString(); }
// The file dialog's names as the system's bytes.
std::vector<std::string> PathsOf(const QStringList& files) {
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(QFile::encodeName(f).toStdString());
  return paths;
}

// The combo's selection from the settings file: an index past its items leaves it with none.
void SelectStored(QComboBox* combo, int index) { combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1); }

}  // namespace

QString LoadStringResource(int id) {
  return id == IDS_ABOUTBOX ? QStringLiteral("关于 Karnosel(&A)...") : QString();
}

void BuildSystemMenu(QMenu& menu, QWidget* window, const QString& aboutText) {
  QObject::connect(menu.addAction(QStringLiteral("Mi&nimise")), &QAction::triggered, window,
                   [window] { window->showMinimized(); });
  QObject::connect(menu.addAction(QStringLiteral("&Close\tAlt+F4")), &QAction::triggered, window,
                   [window] { window->close(); });
  if (aboutText.isEmpty()) return;
  menu.addSeparator();
  QAction* about = menu.addAction(aboutText);
  about->setData(IDM_ABOUTBOX);
  QObject::connect(about, &QAction::triggered, window, [window] {
    CAboutDlg dlg(window);
    dlg.exec();
  });
}

CMainDlg::CMainDlg(SharedState& app, IDialogs& dialogs, std::unique_ptr<ISerialPort> port, QWidget* parent,
                   TraceFile* trace)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_app(app),
      m_dialogs(dialogs),
      m_port(std::move(port)),
      m_trace(trace),
      m_follower(trace, "window"),
      m_seq(app, *this, [this] { return Serve(); }) {
  QFont font = QApplication::font();
  font.setPointSize(9);
  setFont(font);
  const DialogUnits du(font);
  CreateControls(du);
  setFixedSize(du.X(291), du.Y(154));
  // A trace that fills the disk is said once, in the log, whichever thread's write it was.
  if (m_trace)
    m_trace->OnFailure([this](const std::string& text) {
      QMetaObject::invokeMethod(this, [this, text] { AddLogLine(text); }, Qt::QueuedConnection);
    });
  OnInitDialog();
  UseDesktopSession(std::make_unique<DesktopSession>(DesktopBuses::OfThisDesktop(),
                                                     [this](const std::string& line) { AddLogLine(line); }));
}

void CMainDlg::UseDesktopSession(std::unique_ptr<DesktopSession> desktop) { m_desktop = std::move(desktop); }

CMainDlg::~CMainDlg() {
  StopWorker(std::chrono::seconds(10));
  if (m_worker) m_worker->Join();
  if (m_trace) m_trace->OnFailure({});
  qApp->removeEventFilter(this);
}

void CMainDlg::CreateControls(const DialogUnits& du) {
  auto place = [&](QWidget* w, int id, int x, int y, int width, int height, bool shown) {
    w->setObjectName(QString::number(id));
    w->setGeometry(du.Rect(x, y, width, height));
    w->setVisible(shown);
    return w;
  };
  // A drop-down's height in the layout includes its list; closed, it is as high as the platform
  // draws it.
  auto combo = [&](int id, QStringList items, int x, int y, int width, bool shown, bool editable = false) {
    auto* c = new QComboBox(this);
    c->addItems(items);
    c->setEditable(editable);
    c->setCurrentIndex(-1);
    place(c, id, x, y, width, 0, shown);
    c->resize(c->width(), c->sizeHint().height());
    return c;
  };
  auto button = [&](int id, const char* text, int x, int y, int width, int height, bool shown) {
    auto* b = new CRoundHoverButton(this);
    b->setText(QString::fromUtf8(text));
    place(b, id, x, y, width, height, shown);
    return b;
  };
  auto label = [&](const char* text, int x, int y, int width, int height, bool shown = true) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setGeometry(du.Rect(x, y, width, height));
    l->setVisible(shown);
    return l;
  };
  // Group frames only frame: they sit below the controls and take no clicks.
  auto frame = [&](int x, int y, int width, int height, bool shown) {
    auto* g = new QGroupBox(this);
    g->setGeometry(du.Rect(x, y, width, height));
    g->setVisible(shown);
    g->lower();
    g->setAttribute(Qt::WA_TransparentForMouseEvents);
    return g;
  };

  // In tab order.
  m_portCombo = combo(IDC_PORT, {"com1", "com2", "com3", "com4", "com5", "com6"}, 16, 26, 61, true);
  m_baud = combo(IDC_BAUD, {"115200", "57600", "38400", "19200", "9600"}, 16, 50, 61, true);
  m_parity = combo(IDC_PARITY, {"None", "Even", "Odd"}, 16, 77, 61, true);
  m_portButton = button(IDC_PORTBUTTON, "打开端口", 16, 95, 43, 13, false);
  QStringList crystals;
  for (const char* crystal : kCrystals) crystals << crystal;
  m_crystal = combo(IDC_CRYSTAL, crystals, 16, 101, 61, true);
  m_chipType = combo(IDC_CHIPTYPE, {"SPI_FLASH"}, 8, 298, 61, false, true);
  m_chipType->setEnabled(false);
  m_choose = button(IDC_CHOOSE, "&选择固件", 97, 109, 49, 14, true);
  m_update = button(IDC_UPDATE, "&Update", 163, 108, 48, 14, true);
  m_saveAsBin = button(IDC_SAVEASBIN, "&SaveAsBin", 192, 106, 66, 14, false);
  m_saveInfo = button(IDC_SAVEINFO, "Save&Info", 162, 218, 50, 14, false);
  m_saveInfo->setFocusPolicy(Qt::ClickFocus);
  m_clear = button(IDC_CLEAR, "C&lear", 226, 217, 50, 14, false);
  m_command = button(IDC_COMMAND, "Comman&d", 90, 234, 38, 14, false);
  label("同位检查", 15, 64, 31, 8);
  frame(12, 8, 73, 114, true);
  label("选择串口", 16, 16, 30, 8);
  label("设定速率", 15, 40, 31, 8);
  label("晶体选择", 16, 91, 30, 8);
  frame(91, 99, 190, 29, true);
  m_rxList = new QListWidget(this);
  place(m_rxList, IDC_RXLIST, 90, 12, 190, 0, false);
  m_log = new QListWidget(this);
  place(m_log, IDC_LOG, 90, 14, 190, 82, true);
  // As a list box shows it: only once the lines overflow.
  m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_log->setUniformItemSizes(true);
  label("ChipType", 7, 289, 30, 8, false);
  auto* logo = new QLabel(this);
  logo->setPixmap(QPixmap::fromImage(LoadBitmapResource(IDB_LOGO)));
  place(logo, IDC_LOGO, 14, 124, 65, 30, true);
  // A picture control takes the size of its bitmap.
  logo->resize(logo->pixmap().size());
  // The bar's border is the window's: a one-pixel line around the bar's own painting.
  auto* progressBorder = new QFrame(this);
  progressBorder->setFrameStyle(QFrame::Box | QFrame::Plain);
  progressBorder->setLineWidth(1);
  progressBorder->setGeometry(du.Rect(91, 135, 191, 14));
  m_progress = new CBandedProgressBar(progressBorder);
  m_progress->setObjectName(QString::number(IDC_PROGRESS));
  m_progress->setGeometry(progressBorder->rect().adjusted(1, 1, -1, -1));
  m_commandText = new QLineEdit(this);
  place(m_commandText, IDC_COMMANDTEXT, 134, 234, 147, 14, false);
  m_dataBits = combo(IDC_DATABITS, {"8"}, 89, 230, 48, false, true);
  m_stopBits = combo(IDC_STOPBITS, {"1"}, 18, 222, 47, false, true);
  m_lamp = new CFlatImageButton(this);
  place(m_lamp, IDC_LAMP, 64, 95, 13, 13, false);
  m_reserve = new QCheckBox(QStringLiteral("Reserve Program"), this);
  place(m_reserve, IDC_RESERVE, 88, 218, 62, 13, false);
  m_exit = button(IDC_EXIT, "Exit", 220, 108, 53, 14, true);
  frame(88, 103, 190, 33, false);

  QWidget* tabOrder[] = {m_portCombo, m_baud,    m_parity,   m_portButton, m_crystal,  m_chipType,
                         m_choose,    m_update,  m_saveAsBin, m_clear,     m_command,  m_rxList,
                         m_log,       m_commandText, m_dataBits, m_stopBits, m_lamp, m_reserve, m_exit};
  for (size_t i = 0; i + 1 < std::size(tabOrder); ++i) setTabOrder(tabOrder[i], tabOrder[i + 1]);
  m_progress->setFocusPolicy(Qt::NoFocus);

  connect(m_choose, &QPushButton::clicked, this, &CMainDlg::OnChooseFirmware);
  connect(m_portButton, &QPushButton::clicked, this, &CMainDlg::OnPortButton);
  connect(m_clear, &QPushButton::clicked, this, &CMainDlg::OnClearRx);
  connect(m_saveInfo, &QPushButton::clicked, this, &CMainDlg::OnSaveInfo);
  connect(m_saveAsBin, &QPushButton::clicked, this, &CMainDlg::OnSaveAsBin);
  connect(m_portCombo, &QComboBox::activated, this, [this] { OnSelchange(m_portCombo, "COM", "portno", true); });
  connect(m_baud, &QComboBox::activated, this, [this] { OnSelchange(m_baud, "COM", "baudrate", true); });
  connect(m_parity, &QComboBox::activated, this, [this] { OnSelchange(m_parity, "COM", "parity", true); });
  connect(m_crystal, &QComboBox::activated, this, [this] { OnSelchange(m_crystal, "PLANT", "XTLO", false); });
  connect(m_chipType, &QComboBox::activated, this, [this] { OnSelchange(m_chipType, "PLANT", "flashstyle", false); });
  // The worker reads the crystal's text from a copy, never from the widget.
  connect(m_crystal, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    std::lock_guard lock(m_crystalMutex);
    m_crystalText = ToBytes(text);
  });
  connect(m_command, &QPushButton::clicked, this, &CMainDlg::OnCommandButton);
  connect(m_update, &QPushButton::clicked, this, &CMainDlg::OnUpdateCancel);
  connect(m_reserve, &QCheckBox::clicked, this, &CMainDlg::OnReserveProgram);
  connect(m_exit, &QPushButton::clicked, this, &CMainDlg::OnExit);

  // The window menu of an X11 window belongs to the window manager: the window opens its own.
  auto* systemMenuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(systemMenuKey, &QShortcut::activated, this, [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
}

void CMainDlg::OnInitDialog() {
  const QImage icon = LoadBitmapResource(IDR_MAINFRAME);
  setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  setWindowTitle(QString::fromUtf8(kCaption) + QLatin1Char(' ') + FromBytes(GetVersionString()));

  m_progress->SetRange(0, 100);
  m_progress->SetStep(1);
  m_progress->SetPos(0);
  m_progress->m_crStart = RGB(128, 213, 136);
  m_progress->m_crMiddle = RGB(100, 190, 136);
  m_progress->m_crEnd = RGB(80, 160, 190);
  m_progress->m_bShowPercent = 1;
  m_progress->m_crText = RGB(75, 43, 189);
  m_progress->m_bThreeColors = 0;

  m_follower.Attach(m_app);
  LoadRunSettings();
  m_runTimer = new QTimer(this);
  m_runTimer->setInterval(kRunLookMs);
  connect(m_runTimer, &QTimer::timeout, this, &CMainDlg::LookAtRun);
  m_workerWindow = &m_follower.TapWindow(*this);
  m_worker = std::make_unique<CUIThread>(m_app, *m_workerWindow,
                                         m_follower.TapPort(m_port ? std::move(m_port) : DefaultPort(m_app)));
  // Returns once the worker takes messages, so the port request below is not lost.
  if (!m_worker->CreateThread()) ShowBox(QStringLiteral("Cannot start the worker thread."), "Error", BoxIcon::Error);
  LoadComSettings();
  m_portWatch = new PortWatch(this, [this] { OnDevicesChanged(); });
  WatchDevices(OpenDeviceWatch());
  RequestPortOpen();
  m_lamp->setEnabled(false);
  LoadPlantSettings();
  m_commandText->setText(QStringLiteral("reset"));
  m_app.g_bReserveProgram = m_reserve->isChecked() ? 1 : 0;
  // The first tab stop, as the platform leaves it: disabling the lamp moved the focus on.
  m_portCombo->setFocus(Qt::OtherFocusReason);
  // Enter and Esc reach no control of this window.
  qApp->installEventFilter(this);
  // Firmware files dropped on the window are chosen as the firmware dialog chooses them.
  setAcceptDrops(true);
}

std::string CMainDlg::SettingsFile() const { return m_app.SettingsFile(); }

void CMainDlg::RefreshPortTooltip() {
  QStringList lines;
  for (const std::string& line : PortPresenceLines(static_cast<uint32_t>(m_portCombo->count()), SettingsFile()))
    lines << FromBytes(line);
  m_portCombo->setToolTip(lines.join(QLatin1Char('\n')));
}

uint32_t CMainDlg::ChosenPort() const { return static_cast<uint32_t>(m_portCombo->currentIndex() + 1); }

std::string CMainDlg::ChosenDevice() const { return DevicePathForPort(ChosenPort(), SettingsFile()); }

void CMainDlg::WatchDevices(std::unique_ptr<DeviceWatch> watch) { m_portWatch->Watch(std::move(watch)); }

void CMainDlg::OnDevicesChanged() {
  RefreshPortTooltip();
  if (QToolTip::isVisible() && m_portCombo->underMouse())
    QToolTip::showText(QCursor::pos(), m_portCombo->toolTip(), m_portCombo);
  const std::string device = ChosenDevice();
  // A technician who plugs the cable in after the program started need not pick the port again.
  if (!m_arrival.Arrived(device) || m_bPortOpen || !m_bPortWanted || m_seq.RunUnderWay() || m_bEnded) return;
  const std::string port = ToBytes(m_portCombo->currentText());
  AddNote(port + " plugged in: opening the port.",
          port + ": " + NameWithTarget(device) + " was plugged in; opening the port.");
  RequestPortOpen();
}

void CMainDlg::LoadComSettings() {
  const std::string file = SettingsFile();
  SelectStored(m_portCombo, GetPrivateProfileInt("COM", "portno", 0, file));
  SelectStored(m_baud, GetPrivateProfileInt("COM", "baudrate", 0, file));
  SelectStored(m_parity, GetPrivateProfileInt("COM", "parity", 0, file));
  SelectStored(m_dataBits, GetPrivateProfileInt("COM", "databits", 0, file));
  SelectStored(m_stopBits, GetPrivateProfileInt("COM", "stopbits", 0, file));
}

void CMainDlg::LoadPlantSettings() {
  const std::string file = SettingsFile();
  SelectStored(m_crystal, GetPrivateProfileInt("PLANT", "XTLO", 0, file));
  SelectStored(m_chipType, GetPrivateProfileInt("PLANT", "flashstyle", 0, file));
}

void CMainDlg::LoadRunSettings() {
  const SilenceSetting silence = SilenceSettingOf(SettingsFile());
  m_follower.SetSilenceLimit(silence.limit);
  if (!silence.problem.empty()) AddLogLine(silence.problem);
}

void CMainDlg::RequestPortOpen() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const uint32_t port = ChosenPort();
  const QString parity = m_parity->currentText().left(1);
  const QString settings = m_baud->currentText() + QLatin1Char(',') + parity + QLatin1Char(',') +
                           m_dataBits->currentText() + QLatin1Char(',') + m_stopBits->currentText();
  // What the device is now is what a later look compares with: its coming back opens the port.
  m_bPortWanted = true;
  m_arrival.Note(ChosenDevice());
  m_seq.RequestPortOpen(port, ToBytes(settings));
  QApplication::restoreOverrideCursor();
}

void CMainDlg::OnSelchange(QComboBox* combo, const char* section, const char* key, bool reopensPort) {
  WriteSetting(section, key, std::to_string(combo->currentIndex()));
  if (reopensPort) RequestPortOpen();
}

void CMainDlg::WriteSetting(const char* section, const char* key, const std::string& value) {
  // A write that fails otherwise leaves the change unsaved without a word, as every settings write
  // does; a file made read-only was made so on purpose, and its owner is told once that it holds.
  if (m_app.m_folders.WriteSetting(section, key, value) || m_bReadOnlySettingsSaid ||
      !IsReadOnlySettingsFile(m_app.m_folders.settingsFile))
    return;
  m_bReadOnlySettingsSaid = true;
  AddLogLine("The settings file " + m_app.m_folders.settingsFile + " is read-only: changes are not kept in it.");
}

bool CMainDlg::WaitCannotStart() const { return m_nWaits || m_nWorkerBoxes; }

bool CMainDlg::Serve() {
  // A wait for the worker that began under one of its boxes would never end: the worker waits for
  // the box, which cannot close before the wait does. Given up (nothing starts one there).
  if (m_nWorkerBoxes) return false;
  ServeEventsWhileWaiting();
  return !m_bEnded;
}

template <class Sequence>
void CMainDlg::RunSequence(Sequence sequence) {
  ++m_nWaits;
  setCursor(Qt::WaitCursor);
  sequence();
  unsetCursor();
  --m_nWaits;
  TakeQueuedRequests();
}

void CMainDlg::TakeQueuedRequests() {
  if (WaitCannotStart() || m_bEnded) return;
  if (m_bCloseQueued) {
    m_bCloseQueued = false;
    QTimer::singleShot(0, this, [this] { close(); });
  } else if (m_bUpdateQueued) {
    m_bUpdateQueued = false;
    QTimer::singleShot(0, this, [this] {
      if (m_update->text() == kUpdateCaption) OnUpdateCancel();
    });
  }
}

bool CMainDlg::FirmwareChoiceRefused() const { return WaitCannotStart() || m_seq.RunUnderWay(); }

void CMainDlg::OnChooseFirmware() {
  if (FirmwareChoiceRefused()) return;
  // A cancelled dialog keeps the firmware chosen before: nothing is cleared until files are chosen.
  const std::string folder = GetPrivateProfileString("UPDATE", "firmwarefolder", "", SettingsFile());
  const QStringList files =
      m_dialogs.OpenFiles(this, QString::fromUtf8(kFirmwareFilter), QFile::decodeName(QByteArray::fromStdString(folder)));
  if (files.isEmpty() || m_bEnded) return;
  TakeChosenFiles(files);
}

void CMainDlg::TakeChosenFiles(const QStringList& files) { LoadChosenFiles(PathsOf(files)); }

void CMainDlg::LoadChosenFiles(const std::vector<std::string>& files) {
  // The next dialog opens where this choice was made, whether in the dialog, by a drop or on the
  // command line; a write that fails changes nothing else.
  WriteSetting("UPDATE", "firmwarefolder", files[0].substr(0, files[0].rfind('/') + 1));
  const bool many = files.size() > 1;
  // Several files: a box for each file refused would come one after another, none naming its
  // file; they are kept and shown together once the choice is done.
  m_refusedFiles.clear();
  m_bCollectBoxes = many;
  m_bStopChoice = false;
  if (files.size() >= kLoadRowsFrom) AddLogLine("Loading " + std::to_string(files.size()) + " files; close stops it.");
  size_t loaded = 0;
  RunSequence([&] {
    // Between two files the window is drawn and a close is taken, which ends a long load.
    m_seq.ChooseFirmware(files, [&](size_t done) {
      loaded = done;
      return Serve() && !m_bStopChoice;
    });
  });
  m_bCollectBoxes = false;
  if (m_bEnded) return;
  if (m_bStopChoice && loaded < files.size())
    AddLogLine("Stopped after " + std::to_string(loaded) + " of " + std::to_string(files.size()) + " files.");
  if (m_refusedFiles.empty()) return;
  // In the caption and icon of the worker's first box about them.
  std::string text = std::to_string(m_refusedFiles.size()) + " of the " + std::to_string(files.size()) +
                     (m_refusedFiles.size() == 1 ? " files chosen was not taken:" : " files chosen were not taken:");
  for (const std::string& refused : std::exchange(m_refusedFiles, {})) text += "\n" + refused;
  ShowBox(FromBytes(text), FromBytes(m_refusedCaption), m_refusedIcon);
}

void CMainDlg::LogFolders() {
  // Each label on a row of its own, its path on the next, as a chosen file's path.
  const ProgramFolders& folders = m_app.m_folders;
  auto show = [this](const char* label, const std::string& path) {
    AddLogLine(label);
    AddLogLine(path);
  };
  show("Settings:", folders.settingsFile);
  if (!folders.sharedSettingsFile.empty() && folders.SettingsFileToRead() == folders.sharedSettingsFile)
    show("Read until the first change:", folders.sharedSettingsFile);
  for (size_t i = 0; i < folders.dataFolders.size(); ++i)
    show(i == 0 ? "Loaders and layout:" : "  then:", folders.dataFolders[i]);
}

void CMainDlg::ChooseFirmwareFiles(const QStringList& paths) { ChooseFirmwarePaths(PathsOf(paths)); }

void CMainDlg::ChooseFirmwarePaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Inside a box of the worker (a port that would not open at start) the load would wait for a
  // worker that waits for the box: it is made once the box is closed.
  if (m_nWorkerBoxes) {
    m_pendingFiles = paths;
    return;
  }
  if (FirmwareChoiceRefused()) return;
  LoadChosenFiles(paths);
}

void CMainDlg::OnUpdateCancel() {
  if (m_update->text() != kUpdateCaption) {
    // Cancel always cancels, whatever was chosen meanwhile.
    // The cause goes into the trace before the Cancel's line events, as everywhere.
    const std::optional<RunVerdict> verdict = m_follower.End(RunOutcome::Cancelled);
    m_seq.Cancel();
    EndRunInWindow();
    ShowRunCause(verdict);
    return;
  }
  // During a firmware choice or a save, or under a box of the worker: Update is taken after it.
  if (WaitCannotStart()) {
    m_bUpdateQueued = true;
    return;
  }
  std::string refusal;
  RunSequence([&] {
    // A port setting past the list leaves the list without a choice: nothing to start a run on.
    const uintptr_t crystal = static_cast<uintptr_t>(m_crystal->currentIndex());
    refusal = m_seq.UpdateRefusal(crystal);
    if (refusal.empty() && m_portCombo->currentIndex() < 0) refusal = kNoPortText;
    // The cause is watched from before the start request, so that the run's first open is seen.
    if (refusal.empty()) refusal = m_seq.Update(crystal, [this, crystal] {
        m_follower.Begin(ChosenPort(), CrystalText(), DefaultRunLimit(crystal));
      });
  });
  if (m_bEnded) return;
  ShowRunStarted(refusal);
}

void CMainDlg::ShowRunStarted(const std::string& refusal) {
  if (!refusal.empty()) {
    ShowBox(FromBytes(refusal), "Warning", BoxIcon::Warning);
    return;
  }
  m_update->setText(kCancelCaption);
  ShowRunState(true);
  if (m_desktop)
    m_desktop->RunStarted(m_portCombo->currentText() + QStringLiteral(" (") +
                          FromBytes(m_follower.DeviceOf(ChosenPort())) + QLatin1Char(')'));
}

void CMainDlg::ShowRunState(bool running) {
  for (QWidget* input : std::initializer_list<QWidget*>{m_portCombo, m_baud, m_parity, m_crystal, m_choose,
                                                         m_saveAsBin, m_portButton, m_command})
    input->setEnabled(!running);
  if (running)
    m_runTimer->start();
  else if (!m_bCloseQueued)
    m_runTimer->stop();
}

void CMainDlg::EndRunInWindow() {
  m_update->setText(kUpdateCaption);
  ShowRunState(false);
}

void CMainDlg::EndFailedRunInWindow() {
  // Cancel keeps the bar where it stood; a run that failed shows no progress it did not make.
  m_progress->SetPos(0);
  EndRunInWindow();
}

void CMainDlg::LookAtRun() {
  if (m_bCloseQueued && !m_app.g_bBusy && !WaitCannotStart()) {
    m_bCloseQueued = false;
    close();
    return;
  }
  for (const std::string& line : m_follower.Tick()) AddNote(RunCauseWatch::LogRow(line), line);
  if (m_update->text() == kUpdateCaption) return;
  // The silence rule and the run limit: the run is cancelled as Cancel does, and its cause named.
  if (const std::optional<RunOutcome> stuck = m_follower.Stuck()) {
    const std::optional<RunVerdict> verdict = m_follower.End(*stuck);
    m_seq.Cancel();
    EndFailedRunInWindow();
    ShowRunCause(verdict);
  }
}

void CMainDlg::ShowRunCause(const std::optional<RunVerdict>& verdict) {
  if (!verdict || !verdict->cause) return;
  const RunCauseReport& report = *verdict->cause;
  // A Cancel the user asked for ends in "Stop updating!!!" alone: the hints of a meter that never
  // asked were given while the run waited, and the trace keeps the cause.
  const bool asked = verdict->outcome == RunOutcome::Cancelled && RunFollower::CauseIsTheStop(report);
  // A run that had failed before the Cancel (a loader that would not open) shows no progress it
  // did not make; a plain Cancel keeps the bar where it stood.
  if (!asked) {
    m_progress->SetPos(0);
    AddNote(report.LogRow(), RunFollower::CauseText(report));
  }
  if (m_desktop) {
    m_desktop->RunEnded(asked ? DesktopSession::RunResult::Stopped : DesktopSession::RunResult::Failed,
                        asked ? QString() : FromBytes(RunFollower::CauseText(report)), isActiveWindow());
  }
  if (!asked && RunFollower::CauseNeedsBox(report)) ShowBox(FromBytes(report.hint), "Warning", BoxIcon::Warning);
}

void CMainDlg::OnPortButton() {
  bool open;
  if (m_portButton->text() == kClosePortCaption) {
    m_portButton->setText(kOpenPortCaption);
    m_seq.Link().Post(WM_CLOSE_PORT);
    m_bPortWanted = false;
    open = false;
  } else {
    RequestPortOpen();
    m_portButton->setText(kClosePortCaption);
    open = true;
  }
  SetLamp(open);
}

void CMainDlg::SetLamp(bool open) {
  m_lamp->m_bGrayImageWhenDisabled = 0;
  m_lamp->SetImagesFromResources(open ? IDB_LAMP_GREEN : IDB_LAMP_GREY, kWhite, 0, 0);
}

void CMainDlg::OnSaveAsBin() {
  if (WaitCannotStart() || m_seq.RunUnderWay()) return;
  const QString path = m_dialogs.SaveFile(this, QStringLiteral("FlashMap.bin"), QString::fromUtf8(kImageFilter));
  if (!path.isEmpty()) RunSequence([&] { m_seq.SaveImage(ToBytes(path)); });
}

void CMainDlg::OnReserveProgram() { m_app.g_bReserveProgram = m_reserve->isChecked() ? 1 : 0; }

void CMainDlg::OnExit() {
  // The program ends at once, whatever the worker does: nothing of the desktop is held past it.
  m_desktop.reset();
  m_bEnded = true;
  m_bEndedByExit = true;
  accept();
}

void CMainDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (m_bEnded) return;
  if (m_update->text() != kUpdateCaption) {
    // Exit ends a run at once as it always has; a close asks first.
    if (!m_dialogs.Ask(this,
                       QStringLiteral("An update is under way. Closing stops it, and the meter is left "
                                      "without complete firmware until it is updated again.\nClose anyway?"),
                       QStringLiteral("Warning")))
      return;
    // The meter may have finished while the question was open.
    if (m_update->text() != kUpdateCaption) {
      const std::optional<RunVerdict> verdict = m_follower.End(RunOutcome::Cancelled);
      m_seq.Cancel();
      EndRunInWindow();
      ShowRunCause(verdict);
    }
  }
  // A close while the worker holds a job waits for it, with the busy cursor, and then closes; a
  // load of several files ends with the file under way.
  if (m_app.g_bBusy || WaitCannotStart()) {
    m_bStopChoice = true;
    m_bCloseQueued = true;
    setCursor(Qt::WaitCursor);
    m_runTimer->start();
    return;
  }
  m_bQuitPosted = true;
  m_seq.Link().Post(WM_QUIT);
  m_bEnded = true;
  event->accept();
  done(QDialog::Rejected);
}

void CMainDlg::OnClearRx() {
  m_rxText.Clear();
  m_rxList->clear();
}

void CMainDlg::OnSaveInfo() {
  const QString path = m_dialogs.SaveFile(this, QStringLiteral("stbinfo.txt"), QString::fromUtf8(kInfoFilter));
  if (path.isEmpty()) return;
  const std::string file = ToBytes(path);
  // The received text as it came, then the whole texts of the program's own notes, which the
  // log shows as short rows.
  std::string text = m_rxText.SaveText();
  if (!m_notes.empty()) {
    text += "----Notes:\r\n";
    for (const std::string& note : m_notes) text += note + "\r\n";
  }
  OutputFile out;
  if (out.Create(file) && out.Write(text.data(), text.size()) && out.Close()) {
    if (m_rxText.Dropped()) {
      const std::string kept = std::to_string(m_rxText.Lines().size());
      const std::string dropped = std::to_string(m_rxText.Dropped());
      AddNote("Saved " + kept + " lines; " + dropped + " dropped.",
              "Received text: only the newest " + kept + " lines were saved; " + dropped +
                  " older lines had been dropped.");
    }
    return;
  }
  ShowBox(QStringLiteral("Cannot save the received text to %1:\n%2").arg(path, FromBytes(out.Reason())), "Error",
          BoxIcon::Error);
}

void CMainDlg::OnCommandButton() {
  const std::string word = ToBytes(m_commandText->text());
  const uintptr_t crystal = static_cast<uintptr_t>(m_crystal->currentIndex());
  if (WindowSequences::StartsARun(word)) {
    // The erase run is a run like any: Cancel stops it, and its end is shown as an update's.
    if (WaitCannotStart()) return;
    std::string refusal = m_portCombo->currentIndex() < 0 ? kNoPortText : "";
    if (refusal.empty()) refusal = m_seq.Erase(crystal, [this, crystal] {
      m_follower.Begin(ChosenPort(), CrystalText(), DefaultRunLimit(crystal));
    });
    ShowRunStarted(refusal);
    return;
  }
  m_command->setEnabled(false);
  m_seq.SendCommand(word, crystal);
  m_command->setEnabled(true);
  m_command->setFocus();
}

void CMainDlg::OnWorkerStatus(uintptr_t code, uintptr_t value, const std::string& text) {
  // The follower hears every status first and says whether it ended the run.
  if (const std::optional<RunVerdict> verdict = m_follower.TakeStatus(code, value, text)) {
    if (verdict->outcome == RunOutcome::Finished) {
      EndRunInWindow();
      if (m_desktop) m_desktop->RunEnded(DesktopSession::RunResult::Finished, {}, isActiveWindow());
    } else {
      EndFailedRunInWindow();
      ShowRunCause(verdict);
    }
  }
  switch (code) {
    case STATUS_PORT:
      ++m_nPortReports;
      m_bPortOpen = value != 0;
      SetLamp(m_bPortOpen);
      break;
    case STATUS_TEXT:
      AddLogLine(text);
      break;
    case STATUS_PROGRESS:
      m_progress->SetPos(static_cast<int>(value));
      if (m_desktop) m_desktop->Progress(static_cast<double>(value) / 100);
      break;
    case STATUS_DONE:
      m_progress->SetPos(0);
      // The window's own caption goes back even when no run it follows was under way.
      if (m_update->text() != kUpdateCaption) EndRunInWindow();
      break;
    case STATUS_ERROR:
      ShowBox(FromBytes(text), "Warning", BoxIcon::Error);
      break;
    default:
      break;
  }
}

void CMainDlg::AddLogLine(const std::string& text) {
  for (const std::string& piece : CutLogText(text)) m_log->addItem(FromBytes(piece));
  m_log->setCurrentRow(m_log->count() - 1);
}

void CMainDlg::AddNote(const std::string& row, const std::string& whole) {
  AddLogLine(row);
  m_log->item(m_log->count() - 1)->setToolTip(FromBytes(whole));
  m_notes.push_back(whole);
}

void CMainDlg::OnRxText(size_t count) {
  const std::vector<uint8_t> bytes = m_app.g_comBuffer.Copy(count);
  RefreshReceivedList(m_rxText.Take(bytes.data(), bytes.size()));
  // Hands the buffer back to the worker, after the last byte was taken.
  m_app.g_comBuffer.Zero();
}

void CMainDlg::RefreshReceivedList(size_t firstChanged) {
  const std::vector<std::string>& lines = m_rxText.Lines();
  if (const size_t dropped = std::min<size_t>(m_rxText.LastDropped(), m_rxList->count()))
    m_rxList->model()->removeRows(0, static_cast<int>(dropped));
  while (static_cast<size_t>(m_rxList->count()) > firstChanged) delete m_rxList->takeItem(m_rxList->count() - 1);
  for (size_t i = firstChanged; i < lines.size(); ++i) m_rxList->addItem(ReceivedLineText(lines[i]));
  if (m_rxList->count()) m_rxList->setCurrentRow(m_rxList->count() - 1);
}

void CMainDlg::ShowBox(const QString& text, const QString& caption, BoxIcon icon) {
  m_dialogs.ShowBox(this, text, caption, icon);
}

void CMainDlg::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  QCoreApplication::postEvent(this, new WorkerEvent(message, wParam, lParam, std::move(text)));
}

void CMainDlg::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  std::string shown = text;
  if (text.starts_with(box_text::kCantOpenPort) && text.find("no such device") != std::string::npos)
    shown += kPlugInHint;
  auto show = [&] {
    if (m_bCollectBoxes) {
      // A box about a file of a choice of several: named with the file, shown with the others.
      std::string reason = text;
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      if (m_refusedFiles.empty()) {
        m_refusedCaption = caption;
        m_refusedIcon = icon;
      }
      m_refusedFiles.push_back(m_app.g_strFilePath + ": " + reason);
      return;
    }
    ++m_nWorkerBoxes;
    ShowBox(FromBytes(shown), FromBytes(caption), icon);
    --m_nWorkerBoxes;
    if (m_nWorkerBoxes) return;
    if (!m_pendingFiles.empty())
      QTimer::singleShot(0, this, [this] { ChooseFirmwarePaths(std::exchange(m_pendingFiles, {})); });
    else
      TakeQueuedRequests();
  };
  if (QThread::currentThread() == thread())
    show();
  else
    QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
}

std::string CMainDlg::CrystalText() {
  std::lock_guard lock(m_crystalMutex);
  return m_crystalText;
}

bool CMainDlg::event(QEvent* e) {
  if (e->type() == static_cast<QEvent::Type>(WM_WORKER_STATUS)) {
    auto* w = static_cast<WorkerEvent*>(e);
    OnWorkerStatus(w->wParam, w->lParam, w->text);
    return true;
  }
  if (e->type() == static_cast<QEvent::Type>(WM_RX_TEXT)) {
    OnRxText(static_cast<WorkerEvent*>(e)->wParam);
    return true;
  }
  return QDialog::event(e);
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* e) {
  // Devices come and go (a USB cable is plugged in): the port list's tooltip is made as it shows.
  if (watched == m_portCombo && e->type() == QEvent::ToolTip) RefreshPortTooltip();
  if (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) {
    auto* widget = qobject_cast<QWidget*>(watched);
    const int key = static_cast<QKeyEvent*>(e)->key();
    const bool enterOrEsc = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
    // Only this window's controls: boxes and file dialogs keep their keys. An open drop-down list
    // is a popup of its own and closes with Esc as usual.
    if (enterOrEsc && widget && widget->window() == this) return true;
  }
  return QDialog::eventFilter(watched, e);
}

void CMainDlg::dragEnterEvent(QDragEnterEvent* e) {
  if (!FirmwareChoiceRefused() && !LocalFilesOf(e->mimeData()).isEmpty()) AcceptAsCopy(e);
}

void CMainDlg::dropEvent(QDropEvent* e) {
  // Chosen as if picked in the firmware dialog, and refused when the dialog would be.
  const QStringList files = LocalFilesOf(e->mimeData());
  if (files.isEmpty() || FirmwareChoiceRefused() || !AcceptAsCopy(e)) return;
  // Loaded once the drop has ended: the program the files came from waits for its answer.
  QTimer::singleShot(0, this, [this, files] {
    if (!FirmwareChoiceRefused() && !m_bEnded) TakeChosenFiles(files);
  });
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* e) {
  // A right click on the window's background, not on a control.
  if (childAt(e->pos()) && !qobject_cast<QGroupBox*>(childAt(e->pos())) && !qobject_cast<QLabel*>(childAt(e->pos())))
    return;
  ShowSystemMenu(e->globalPos());
}

void CMainDlg::ShowSystemMenu(const QPoint& at) {
  QMenu menu(this);
  BuildSystemMenu(menu, this, LoadStringResource(IDS_ABOUTBOX));
  menu.exec(at);
}

bool CMainDlg::StopWorker(std::chrono::milliseconds limit) {
  if (!m_worker) return true;
  const bool postQuit = !m_bQuitPosted && m_app.g_dwWorkerThreadId != 0;
  m_bQuitPosted = true;
  // The worker may still show a box before it ends: keep serving the events that show it.
  const bool ended = m_seq.Link().StopWorker(
      limit,
      [this] {
        ServeEventsWhileWaiting();
        SleepMs(2);
        return true;
      },
      postQuit);
  if (!ended) return false;
  m_worker->Join();
  return true;
}

}  // namespace qr
