#pragma once
// The application object: the program's folders, the state the window and the worker share, and
// the main window, which it runs until it ends.

#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "frontend/run_trace.h"
#include "worker/shared_state.h"

namespace qr {

class CMainDlg;

// A path made absolute from the current folder, byte for byte.
std::string AbsolutePath(const std::string& path);

struct AppOptions {
  std::string libDir;        // empty: the folders for this user (FindProgramFolders)
  // The firmware choice made once the window has initialised. File names are bytes, as the system
  // gives them: a name that is no UTF-8 (made on Windows in GBK) still opens.
  std::vector<std::string> files;
  bool showFolders = false;  // the log starts with the folders in use
  std::string traceFile;     // --trace: where the runs' trace goes (else the settings' [TRACE] File)
};

class CMainApp {
 public:
  explicit CMainApp(AppOptions options);
  ~CMainApp();

  // Shows the main window and returns the exit status once it has ended. A worker still inside a
  // transfer then ends with the process.
  int Run();

  SharedState& State() { return m_state; }

 private:
  SharedState m_state;
  AppOptions m_options;
  QtDialogs m_dialogs;
  std::unique_ptr<TraceFile> m_trace;  // before the window, which writes to it
  std::unique_ptr<CMainDlg> m_pMainWnd;
};

}  // namespace qr
