#pragma once
// The main window (layout 102): line settings, firmware choice, Update/Cancel, Exit, the status
// log, the progress bar and the logo; hidden in the layout, the port button and lamp, the received
// text with its buttons, the command box and "Reserve Program". It drives the worker only through
// the window's sequences and shows what the worker posts.

#include <QDialog>
#include <QStringList>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/log_text.h"
#include "frontend/run_follower.h"
#include "frontend/window_sequences.h"
#include "platform/device_watch.h"
#include "platform/main_window.h"
#include "platform/serial_port.h"
#include "worker/shared_state.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QTimer;

namespace qr {

class CBandedProgressBar;
class CFlatImageButton;
class CRoundHoverButton;
class CUIThread;
class DesktopSession;
class DialogUnits;
class IDialogs;
class PortWatch;

// Control ids of layout 102.
enum : int {
  IDC_PORT = 1000,
  IDC_BAUD = 1001,
  IDC_PARITY = 1002,
  IDC_CRYSTAL = 1003,
  IDC_LOG = 1009,
  IDC_CHIPTYPE = 1010,
  IDC_CHOOSE = 1011,
  IDC_EXIT = 1012,
  IDC_SAVEASBIN = 1013,
  IDC_PORTBUTTON = 1014,
  IDC_UPDATE = 1016,
  IDC_PROGRESS = 1017,
  IDC_LOGO = 1018,
  IDC_COMMAND = 1019,
  IDC_COMMANDTEXT = 1021,
  IDC_CLEAR = 1022,
  IDC_SAVEINFO = 1023,
  IDC_DATABITS = 1025,
  IDC_STOPBITS = 1026,
  IDC_LAMP = 1027,
  IDC_RXLIST = 1028,
  IDC_RESERVE = 1029,
};

// The window's texts by number: 101 is the About item of the system menu.
QString LoadStringResource(int id);
// The window's own system menu: Minimise and Close, then, when `aboutText` is not empty, a
// separator and the About item (command 16).
void BuildSystemMenu(QMenu& menu, QWidget* window, const QString& aboutText);

class CMainDlg : public QDialog, public IMainWindow, private ILogView {
  Q_OBJECT
 public:
  // The worker gets `port`, or without one the serial port of the settings file's port map.
  // `trace`: where the runs' trace goes (--trace, or the settings file's [TRACE] File); null: none.
  CMainDlg(SharedState& app, IDialogs& dialogs, std::unique_ptr<ISerialPort> port = nullptr, QWidget* parent = nullptr,
           TraceFile* trace = nullptr);
  ~CMainDlg() override;

  // The window the worker reports to: this one, tapped by the run's follower, which hears every
  // post and box first.
  IMainWindow& WorkerWindow() { return *m_workerWindow; }
  // What the worker may ask (called on the worker's thread).
  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::string CrystalText() override;

  // The settings file and the folders of the layout and the loaders, in the log (--folders).
  void LogFolders();
  // Files named on the command line: chosen as if picked in the firmware dialog. The names are
  // bytes, as the system gives them.
  // Under a box of the worker they are kept and loaded once it is closed.
  void ChooseFirmwarePaths(const std::vector<std::string>& paths);
  void ChooseFirmwareFiles(const QStringList& paths);

  // Tells the worker to quit (unless it was told) and waits at most `limit` for it, serving the
  // window's events meanwhile. False when it still runs then (a transfer goes on to its end).
  bool StopWorker(std::chrono::milliseconds limit);
  bool EndedByExit() const { return m_bEndedByExit; }
  bool FileChosen() const { return m_seq.FileChosen(); }
  // The silence rule's limit, from the settings file ([UPDATE] silence, in seconds).
  std::chrono::milliseconds SilenceLimit() { return m_follower.SilenceLimit(); }
  // The worker's port reports so far, and the last one: the lamp's state.
  unsigned PortReports() const { return m_nPortReports; }
  bool PortOpen() const { return m_bPortOpen; }
  const std::vector<std::string>& ReceivedLines() const { return m_rxText.Lines(); }

  // The handlers, as the controls and the worker's messages call them.
  void OnChooseFirmware();
  void OnUpdateCancel();
  // A run that has ended without "5.Update finished!!!": its cause in the log, and in a box when
  // the run had none of its own.
  void ShowRunCause(const std::optional<RunVerdict>& verdict);
  void OnPortButton();
  void OnSaveAsBin();
  void OnReserveProgram();
  void OnExit();
  void OnClearRx();
  void OnSaveInfo();
  void OnCommandButton();
  void OnWorkerStatus(uintptr_t code, uintptr_t value, const std::string& text);
  void OnRxText(size_t count);
  void AddLogLine(const std::string& text) override;
  // A line of the program's own: `row` fits one row of the log (at most 39 bytes, so the log's cut
  // at 40 adds no empty row); the whole text is the row's tooltip and goes into Save&Info's file.
  void AddNote(const std::string& row, const std::string& whole);
  // The whole texts of the notes so far, oldest first.
  const std::vector<std::string>& Notes() const { return m_notes; }
  void RequestPortOpen();
  // What the desktop does for a run (sleep held off, task bar, notification); null: nothing.
  void UseDesktopSession(std::unique_ptr<DesktopSession> desktop);
  // Serial adapters plugged in or pulled are watched through `watch` (the window opens the
  // machine's own; tests give one on a folder of their own). Null: none are watched.
  void WatchDevices(std::unique_ptr<DeviceWatch> watch);
  // The devices have changed: the port list's tooltip is made again, and the chosen port's device,
  // come after its open had failed, is opened.
  void OnDevicesChanged();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void CreateControls(const DialogUnits& du);
  void OnInitDialog();
  // A firmware choice cannot be made now: a run is under way, or the window waits for the worker.
  bool FirmwareChoiceRefused() const;
  // Files chosen in the firmware dialog or dropped on the window, as the system's bytes.
  void TakeChosenFiles(const QStringList& files);
  // The firmware choice once files are chosen, however they were: the dialog's folder follows
  // them, then they are logged and loaded. The worker's boxes about the files of a choice of
  // several come in one box at the end, each naming its file; a close ends a long load early.
  void LoadChosenFiles(const std::vector<std::string>& files);
  void LoadComSettings();
  void LoadPlantSettings();
  void LoadRunSettings();
  // A firmware choice or a save that waits for the worker: the busy cursor meanwhile, and an
  // Update or a close that came meanwhile is taken once it is done.
  template <class Sequence>
  void RunSequence(Sequence sequence);
  void TakeQueuedRequests();
  // A firmware choice or a save waits for the worker, or a box of the worker is open: a new wait
  // for the worker cannot start now.
  bool WaitCannotStart() const;
  // A run that Update or the command box started: Cancel in place of Update, the inputs fixed, the
  // desktop told. With a refusal, its box and nothing else.
  void ShowRunStarted(const std::string& refusal);
  // While a run is under way the inputs of the run (line, crystal, firmware) take no clicks.
  void ShowRunState(bool running);
  // A run that the guard ended: the caption back to "&Update" and the controls to the user.
  void EndRunInWindow();
  // A run that ended without the meter's end: the bar back to 0 as well.
  void EndFailedRunInWindow();
  // Every half second during a run: the silence rule; while a close waits: the jobs.
  void LookAtRun();
  void OnSelchange(QComboBox* combo, const char* section, const char* key, bool reopensPort);
  // Keeps a setting in the settings file; a read-only file is left as it is, and the log says once
  // that changes are not kept.
  void WriteSetting(const char* section, const char* key, const std::string& value);
  void SetLamp(bool open);
  void ShowSystemMenu(const QPoint& at);
  void ShowBox(const QString& text, const QString& caption, BoxIcon icon);
  void RefreshReceivedList(size_t firstChanged);
  std::string SettingsFile() const;
  void RefreshPortTooltip();
  // The device the chosen port maps to by the settings file.
  // The port chosen in the list: com1 is 1.
  uint32_t ChosenPort() const;
  std::string ChosenDevice() const;
  bool Serve();

  SharedState& m_app;
  IDialogs& m_dialogs;
  std::unique_ptr<ISerialPort> m_port;
  TraceFile* const m_trace;  // null: no trace
  RunFollower m_follower;  // before the worker, which tells it to its end
  IMainWindow* m_workerWindow = this;
  std::unique_ptr<CUIThread> m_worker;
  WindowSequences m_seq;

  QComboBox* m_portCombo = nullptr;
  QComboBox* m_baud = nullptr;
  QComboBox* m_parity = nullptr;
  QComboBox* m_crystal = nullptr;
  QComboBox* m_chipType = nullptr;
  QComboBox* m_dataBits = nullptr;
  QComboBox* m_stopBits = nullptr;
  CRoundHoverButton* m_choose = nullptr;
  CRoundHoverButton* m_update = nullptr;
  CRoundHoverButton* m_saveAsBin = nullptr;
  CRoundHoverButton* m_saveInfo = nullptr;
  CRoundHoverButton* m_clear = nullptr;
  CRoundHoverButton* m_command = nullptr;
  CRoundHoverButton* m_portButton = nullptr;
  CRoundHoverButton* m_exit = nullptr;
  CFlatImageButton* m_lamp = nullptr;
  CBandedProgressBar* m_progress = nullptr;
  QListWidget* m_log = nullptr;
  QListWidget* m_rxList = nullptr;
  QLineEdit* m_commandText = nullptr;
  QCheckBox* m_reserve = nullptr;

  QTimer* m_runTimer = nullptr;
  unsigned m_nPortReports = 0;
  bool m_bPortOpen = false;
  // The port was asked to open (at start, a new choice of the line) and not closed by the port
  // button since: its device coming back opens it.
  bool m_bPortWanted = false;
  bool m_bReadOnlySettingsSaid = false;
  DeviceArrival m_arrival;  // of the chosen port's device, since its last request
  PortWatch* m_portWatch = nullptr;
  ReceivedText m_rxText;
  std::vector<std::string> m_notes;
  // A firmware choice or save that waits for the worker serves the window's events; clicks that
  // would start another one meanwhile are not taken.
  int m_nWaits = 0;
  // Boxes of the worker on screen. A wait for the worker must never start inside one: the worker
  // waits for the box, and the box could not close until the wait ends.
  int m_nWorkerBoxes = 0;
  std::vector<std::string> m_pendingFiles;  // files named at start, chosen once the worker's box is closed
  // During a choice of several files the worker's boxes about them are kept here, each naming
  // its file, and shown in one box at the end.
  bool m_bCollectBoxes = false;
  std::vector<std::string> m_refusedFiles;
  std::string m_refusedCaption;
  BoxIcon m_refusedIcon = BoxIcon::Warning;
  bool m_bStopChoice = false;  // a close came during a choice: it ends after the file under way
  bool m_bUpdateQueued = false;  // Update pressed during a firmware choice: pressed again after it
  bool m_bCloseQueued = false;   // closed while the worker held a job: closed after it
  bool m_bEnded = false;
  bool m_bEndedByExit = false;
  bool m_bQuitPosted = false;

  std::mutex m_crystalMutex;
  std::string m_crystalText;
  std::unique_ptr<DesktopSession> m_desktop;
};

}  // namespace qr
