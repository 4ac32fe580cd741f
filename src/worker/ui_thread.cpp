#include "worker/ui_thread.h"

#include <sched.h>

#include "platform/app_dir.h"
#include "platform/cn_comm.h"
#include "platform/messages.h"
#include "platform/pause.h"
#include "worker/box_texts.h"

namespace qr {

std::unique_ptr<ISerialPort> DefaultPort(const SharedState& app) {
  auto port = std::make_unique<cnComm>();
  UsePortMapOf(*port, app.m_folders);
  return port;
}

void InitProgramFolders(SharedState& state, const std::string& libDir) {
  state.g_strAppDir = ProgramFolder();
  state.m_folders = FindProgramFolders(state.g_strAppDir, libDir, UserFoldersOfThisUser());
}

void UsePortMapOf(cnComm& port, const ProgramFolders& folders) {
  // The settings file to read can change while the program runs (the first write makes the user's).
  port.SetSettingsFile([folders] { return folders.SettingsFileToRead(); });
}

const CUIThread::MessageMapEntry CUIThread::kMessageMap[] = {
    {WM_OPEN_PORT, &CUIThread::OnOpenPort},       {WM_CLOSE_PORT, &CUIThread::OnClosePort},
    {WM_LOAD_IMAGE, &CUIThread::OnLoadImage},     {WM_SAVE_IMAGE, &CUIThread::OnSaveImage},
    {WM_CLEAR_IMAGE, &CUIThread::OnClearImage},   {WM_SEND_COMMAND, &CUIThread::OnSendCommand},
    {WM_START_UPDATE, &CUIThread::OnStartUpdate}, {WM_COM_RECEIVE, &CUIThread::OnComReceive},
    {WM_COM_HANGUP, &CUIThread::OnComHangup},
};

CUIThread::CUIThread(SharedState& app, IMainWindow& mainDlg, std::unique_ptr<ISerialPort> port)
    : m_app(app),
      m_pMainDlg(&mainDlg),
      m_port(port ? std::move(port) : DefaultPort(app)),
      m_comm(*m_port),
      m_imageReports(mainDlg),
      m_image(m_imageReports) {}

CUIThread::~CUIThread() { Join(true); }

bool CUIThread::CreateThread() {
  if (m_thread.joinable()) return false;
  {
    std::lock_guard lock(m_startMutex);
    m_startedId = 0;
  }
  try {
    m_thread = std::thread(&CUIThread::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(m_startMutex);
  m_started.wait(lock, [this] { return m_startedId != 0; });
  return true;
}

void CUIThread::Join(bool tellToQuit) {
  if (!m_thread.joinable()) return;
  if (tellToQuit) PostThreadMessage(m_startedId, WM_QUIT, 0, 0);
  m_thread.join();
}

void CUIThread::Run() {
  ThreadMessageQueue queue;
  InitInstance(queue.Id());
  Message msg;
  while (queue.GetMessage(msg)) Dispatch(msg);
  ExitInstance();
}

void CUIThread::InitInstance(ThreadId id) {
  m_dwPort = 1;
  m_app.g_dwWorkerThreadId = id;
  m_comm.SetNotifyThread(id);
  {
    // The window may post from here on. It is released before the layout is read, because a box
    // about the layout file needs the window's thread to be free.
    std::lock_guard lock(m_startMutex);
    m_startedId = id;
  }
  m_started.notify_all();
  if (m_app.m_bReadFlashLayout) m_image.LoadFlashLayout(m_app.LibFile("FlashAddrAssign.h"));
  m_app.g_bUpdating = 0;
}

void CUIThread::ExitInstance() {
  m_app.g_dwWorkerThreadId = 0;
  m_app.ReleaseBusy();
  m_comm.Close();
}

void CUIThread::Dispatch(const Message& msg) {
  for (const MessageMapEntry& entry : kMessageMap) {
    if (entry.message == msg.message) {
      (this->*entry.handler)(msg);
      return;
    }
  }
  // Other line events (1643 to 1651) and unknown messages are ignored.
}

void CUIThread::PauseMs(unsigned ms) {
  if (m_app.m_pause)
    m_app.m_pause(ms);
  else
    Pause(ms);
}

void CUIThread::PostStatus(uintptr_t code, uintptr_t value, std::string text) {
  m_pMainDlg->PostMessage(WM_WORKER_STATUS, code, value, std::move(text));
}

void CUIThread::ShowCantOpenPort() {
  std::string detail = m_comm.LastError();
  m_pMainDlg->MessageBox(detail.empty() ? box_text::kCantOpenPort : box_text::kCantOpenPort + ("\n" + detail), "Error",
                         BoxIcon::Warning);
}

bool CUIThread::ReopenPort(const std::string& settings) {
  m_comm.Close();
  bool opened = m_comm.Open(m_dwPort, settings);
  if (!opened) ShowCantOpenPort();
  return opened;
}

void CUIThread::OnOpenPort(const Message& msg) {
  // The settings text rides in the message, so bytes received meanwhile can never overwrite it.
  m_comm.Close();
  m_dwPort = static_cast<uint32_t>(msg.lParam);
  bool opened = m_comm.Open(m_dwPort, msg.text);
  if (!opened) ShowCantOpenPort();
  m_app.g_comBuffer.Zero();
  PostStatus(STATUS_PORT, opened ? 1 : 0);
}

void CUIThread::OnClosePort(const Message&) { m_comm.Close(); }

void CUIThread::OnClearImage(const Message&) {
  m_image.ClearImage();
  m_app.m_dwRefusedSections = 0;
  m_app.m_dwFailedLoads = 0;
  m_app.ReleaseBusy();
}

void CUIThread::OnComReceive(const Message& msg) {
  if (msg.wParam != m_dwPort) return;  // posted for a port that has since been replaced
  if (m_app.g_bUpdating) {
    OnComReceiveUpdate();
    return;
  }
  // The window still holds the previous batch: leave the new bytes queued for a later notification.
  if (m_app.g_comBuffer.First() != 0) return;
  uint8_t bytes[1000];
  size_t n = m_comm.Read(bytes, sizeof bytes, 10);
  if (n == 0 || bytes[0] == 0) return;  // nothing read, or a batch that starts with 0x00
  m_app.g_comBuffer.Store(bytes, n);
  m_pMainDlg->PostMessage(WM_RX_TEXT, n, 0);
  sched_yield();
  PauseMs(20);
}

void CUIThread::OnComHangup(const Message& msg) {
  if (msg.wParam != m_dwPort || !m_comm.IsOpen() || !m_comm.HungUp()) return;
  m_comm.Close();
  PostStatus(STATUS_PORT, 0);
  m_pMainDlg->MessageBox(std::string(box_text::kPortLost) + ": " + m_comm.DeviceOf(m_dwPort) + " (port " +
                             std::to_string(m_dwPort) +
                             ") hung up.\nCheck the cable, then open the port again.",
                         "Warning", BoxIcon::Warning);
}

}  // namespace qr
