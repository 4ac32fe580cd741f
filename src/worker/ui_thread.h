#pragma once
// The worker thread: owns the serial port and the flash image, takes the window's requests and the
// port's notifications from its queue one at a time, and reports to the window by posting.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image/flash_image.h"
#include "platform/cn_comm.h"
#include "platform/main_window.h"
#include "platform/serial_port.h"
#include "platform/thread_messages.h"
#include "worker/protocol.h"
#include "worker/shared_state.h"

namespace qr {

// Gives the port the map of the settings file in use: [DEVICES], else /dev/ttyUSB<N-1>.
void UsePortMapOf(cnComm& port, const ProgramFolders& folders);
// The worker's port when it is given none: cnComm with the port map of the settings file in use.
std::unique_ptr<ISerialPort> DefaultPort(const SharedState& app);

class CUIThread {
 public:
  // Without a port, the worker uses cnComm with the port map of the settings file in the data folder.
  CUIThread(SharedState& app, IMainWindow& mainDlg, std::unique_ptr<ISerialPort> port = nullptr);
  ~CUIThread();
  CUIThread(const CUIThread&) = delete;
  CUIThread& operator=(const CUIThread&) = delete;

  // Starts the thread and returns once it has published its id and takes messages, so that the
  // first request is not lost. The flash layout is read after that, on the worker thread.
  bool CreateThread();
  // Waits until the thread has ended (after WM_QUIT). Posts WM_QUIT first when `tellToQuit`.
  void Join(bool tellToQuit = false);

  // For tests and the command line: read them only while the worker is idle.
  const CFlashImage& Image() const { return m_image; }
  CFlashImage& Image() { return m_image; }
  uint32_t Port() const { return m_dwPort; }

  // Handles one message on the calling thread, as the message loop does. The loop is its only
  // caller in the program; tests drive the handlers through it without starting the thread.
  void Dispatch(const Message& msg);

 private:
  using Handler = void (CUIThread::*)(const Message&);
  struct MessageMapEntry {
    uint32_t message;
    Handler handler;
  };
  static const MessageMapEntry kMessageMap[];

  void Run();
  void InitInstance(ThreadId id);
  void ExitInstance();

  // Window requests.
  void OnOpenPort(const Message& msg);
  void OnClosePort(const Message& msg);
  void OnLoadImage(const Message& msg);
  void OnSaveImage(const Message& msg);
  void OnClearImage(const Message& msg);
  void OnSendCommand(const Message& msg);
  void OnStartUpdate(const Message& msg);
  // Port notifications.
  void OnComReceive(const Message& msg);
  void OnComReceiveUpdate();
  void OnComHangup(const Message& msg);

  // The update run (update_protocol.cpp): reopens the port at the boot rate of the crystal.
  void StartRun(uintptr_t crystalIndex);
  // The run has failed: ended here as the meter's end would end it, and the front end told why.
  void FailRun(RunFailure why, const std::string& text);
  // Where the run is, for a failure's text: "during loader 2".
  std::string StepText() const;
  // False once the run was cancelled (the window cleared the flag), or another was started since
  // this one: a transfer stops between blocks.
  bool RunGoesOn() const { return m_app.g_bUpdating != 0 && m_app.m_runsStarted == m_runStarted; }
  // Loader transfer (loader_transfer.cpp). False when the loader file could not be used: its box
  // has told the user, and nothing was sent.
  bool SendLoader1();
  bool SendLoader2();
  // Section download (section_download.cpp).
  void SendParamBlock();
  void SendSection(uint32_t length, uint32_t start);

  // Closes the port if open and opens port m_dwPort with the settings; tells the user on failure.
  bool ReopenPort(const std::string& settings);
  void ShowCantOpenPort();
  // A fixed pause of this session: its own pause function, else the process-wide one.
  void PauseMs(unsigned ms);
  void PostStatus(uintptr_t code, uintptr_t value, std::string text = {});

  // The window as the image reaches it: every box and error status passes on, counted, so that a
  // load job knows whether its file loaded cleanly.
  class ReportCounter : public IMainWindow {
   public:
    explicit ReportCounter(IMainWindow& window) : m_window(window) {}
    void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
    void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
    std::string CrystalText() override { return m_window.CrystalText(); }
    unsigned Reports() const { return m_reports; }

   private:
    IMainWindow& m_window;
    unsigned m_reports = 0;
  };

  SharedState& m_app;
  IMainWindow* m_pMainDlg;
  std::unique_ptr<ISerialPort> m_port;
  ISerialPort& m_comm;
  ReportCounter m_imageReports;
  CFlashImage m_image;
  uint32_t m_dwPort = 1;
  uint32_t m_dwBytesSent = 0;
  RunStep m_runStep = RunStep::AwaitingBoot;
  uint32_t m_runStarted = 0;  // the front ends' count of runs when this one started
  unsigned m_loader1Sends = 0;
  unsigned m_loader2Sends = 0;

  std::thread m_thread;
  std::mutex m_startMutex;
  std::condition_variable m_started;
  ThreadId m_startedId = 0;
};

}  // namespace qr
