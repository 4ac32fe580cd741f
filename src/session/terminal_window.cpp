#include "session/terminal_window.h"

#include "session/received_text.h"
#include "platform/messages.h"

namespace qr::session {

void TerminalWindow::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t, std::string text) {
  if (message != WM_WORKER_STATUS) return;
  if (wParam == STATUS_TEXT) Log(text);
  // A posted error is a refused section: the window shows it in a box captioned "Warning" with an
  // error icon; on a terminal it is an error.
  if (wParam == STATUS_ERROR) Report("Error", text);
  // The worker ended the run for what the meter did; a loader's failure has had its box.
  if (wParam == STATUS_FAILED && !text.empty()) Report("Error", text);
}

void TerminalWindow::MessageBox(const std::string& text, const std::string& caption, BoxIcon) { Report(caption, text); }

std::string TerminalWindow::CrystalText() {
  std::lock_guard lock(m_mutex);
  return m_crystal;
}

void TerminalWindow::SetCrystalText(std::string text) {
  std::lock_guard lock(m_mutex);
  m_crystal = std::move(text);
}

void TerminalWindow::Log(const std::string& line) {
  const std::string shown = ShowBytes(line);
  std::lock_guard lock(m_mutex);
  WriteLine(m_out, shown);
}

void TerminalWindow::WriteLine(std::FILE* to, const std::string& line) {
  // Standard output first, so that a report lands after the log lines that led to it.
  if (to != m_out) std::fflush(m_out);
  std::fprintf(to, "%s\n", line.c_str());
  std::fflush(to);
}

void TerminalWindow::Warn(const std::string& text) {
  const std::string line = "Warning: " + ShowBytes(text);
  std::lock_guard lock(m_mutex);
  WriteLine(m_err, line);
}

std::string TerminalWindow::FirstReport() {
  std::lock_guard lock(m_mutex);
  return m_firstReport;
}

void TerminalWindow::Report(const std::string& caption, const std::string& text) {
  m_failed = true;
  // The lines after the first are indented, so that each report reads as one block. Within a line
  // nothing reaches the terminal raw: a file name may hold control characters.
  std::string body;
  for (size_t from = 0;;) {
    const size_t end = text.find('\n', from);
    body += ShowBytes(std::string_view(text).substr(from, end == std::string::npos ? end : end - from));
    if (end == std::string::npos) break;
    body += "\n  ";
    from = end + 1;
  }
  std::string line = caption + ": " + body;
  std::lock_guard lock(m_mutex);
  if (m_firstReport.empty()) m_firstReport = text;
  if (line == m_lastReport) return;
  WriteLine(m_err, line);
  m_lastReport = std::move(line);
}

}  // namespace qr::session
