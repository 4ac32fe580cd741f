#pragma once
// The main window as a terminal sees it: status lines go to standard output as the log would show
// them, boxes and error statuses to standard error as "Error: ..." or "Warning: ...". A box is
// answered at once. Every box and error status counts as a failure of the run. Texts are shown
// as ShowBytes shows them: a control character in a file name reaches the terminal as \xNN.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "frontend/log_view.h"
#include "platform/main_window.h"

namespace qr::session {

class TerminalWindow : public IMainWindow, public ILogView {
 public:
  explicit TerminalWindow(std::FILE* out = stdout, std::FILE* err = stderr) : m_out(out), m_err(err) {}

  // STATUS_TEXT becomes a log line and STATUS_ERROR an error; a command with a progress bar or a
  // done signal overrides this for the codes it shows and passes the rest on.
  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::string CrystalText() override;

  void SetCrystalText(std::string text);
  // A line of the status log. A terminal has no list width: each text stays whole on its line.
  void Log(const std::string& line);
  void AddLogLine(const std::string& text) override { Log(text); }
  // A failure the front end finds itself, shown like the worker's. A report that repeats the one
  // before it word for word is not shown again (the Cancel's reopen of a port that just failed to
  // open fails the same way).
  void Report(const std::string& caption, const std::string& text);

  // A warning that is no failure of the run (the trace could not be written): "Warning: ..." on
  // standard error.
  void Warn(const std::string& text);

  bool FailureReported() const { return m_failed; }
  // The text of the first failure reported, as it was given; empty when none was.
  std::string FirstReport();

 protected:
  // Every line goes out through here, with m_mutex held, so that a progress bar can step aside.
  virtual void WriteLine(std::FILE* to, const std::string& line);

  std::FILE* m_out;
  std::FILE* m_err;
  std::mutex m_mutex;  // the worker and the command's own thread both print

 private:
  std::string m_crystal = "27M";
  std::string m_lastReport;   // under m_mutex
  std::string m_firstReport;  // under m_mutex
  std::atomic<bool> m_failed{false};
};

}  // namespace qr::session
