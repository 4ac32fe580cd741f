#include "app/main_app.h"

#include <QDir>
#include <climits>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app/main_dlg.h"
#include "platform/profile.h"

namespace qr {

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) return path;
  std::string absolute = folder;
  if (absolute.back() != '/') absolute += '/';
  return absolute + path;
}

namespace {

// After Close the worker closes the port and ends at once, unless it is inside a transfer.
constexpr std::chrono::milliseconds kWorkerEndLimit{3000};

}  // namespace

CMainApp::CMainApp(AppOptions options) : m_options(std::move(options)) {
  InitProgramFolders(m_state, m_options.libDir);
}

CMainApp::~CMainApp() = default;

int CMainApp::Run() {
  // A trace asked for on the command line, else by the settings file (a station that always keeps one).
  std::string tracePath = m_options.traceFile;
  if (tracePath.empty()) tracePath = GetPrivateProfileString("TRACE", "File", "", m_state.SettingsFile());
  std::string traceError;
  if (!tracePath.empty()) {
    m_trace = TraceFile::Create(tracePath, "qr7430-updater", traceError);
    if (!m_trace) std::fprintf(stderr, "qr7430-updater: no trace is written: %s\n", traceError.c_str());
  }
  m_pMainWnd = std::make_unique<CMainDlg>(m_state, m_dialogs, nullptr, nullptr, m_trace.get());
  m_pMainWnd->show();
  // Whoever asked for a trace looks at the window, not at a terminal.
  if (!tracePath.empty() && !m_trace) m_pMainWnd->AddLogLine("No trace is written: " + traceError);
  if (m_options.showFolders) m_pMainWnd->LogFolders();
  if (!m_options.files.empty()) {
    std::vector<std::string> paths;
    for (const std::string& f : m_options.files) paths.push_back(AbsolutePath(f));
    QTimer::singleShot(0, m_pMainWnd.get(), [this, paths] { m_pMainWnd->ChooseFirmwarePaths(paths); });
  }
  m_pMainWnd->exec();
  // Exit ends the program at once, whatever the worker is doing; so does a worker that does not
  // end in time after Close.
  if (m_pMainWnd->EndedByExit() || !m_pMainWnd->StopWorker(kWorkerEndLimit)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  m_pMainWnd.reset();
  return 0;
}

}  // namespace qr
