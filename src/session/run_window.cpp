#include "session/run_window.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "session/received_text.h"
#include "platform/messages.h"

namespace qr::session {
namespace {

constexpr int kBarWidth = 40;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed: a stop like SIGTERM
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
  if (m_fd >= 0) close(m_fd);
}

int StopSignals::Take() {
  signalfd_siginfo info{};
  if (m_fd < 0 || read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  m_signal = static_cast<int>(info.ssi_signo);
  return m_signal;
}

RunWindow::RunWindow(StopSignals* stop, std::FILE* out, std::FILE* err, bool showsProgress)
    : TerminalWindow(out, err), m_stop(stop), m_showsProgress(showsProgress), m_drawsBar(isatty(fileno(out)) == 1) {
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunWindow::~RunWindow() {
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void RunWindow::Wake() {
  uint64_t one = 1;
  if (write(m_wakeFd, &one, sizeof one) < 0) {
    // Only a counter at its limit refuses, and then a wake-up is pending anyway.
  }
}

void RunWindow::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  if (message == WM_RX_TEXT) {
    TakeReceivedText(wParam);
    return;
  }
  if (message == WM_WORKER_STATUS) {
    if (m_follower && m_follower->TakeStatus(wParam, lParam, text)) Wake();
    switch (wParam) {
      case STATUS_PORT:
        m_portOpen = lParam != 0;
        ++m_portReports;
        Wake();
        return;
      case STATUS_PROGRESS:
        ShowProgress(lParam);
        return;
      case STATUS_DONE: {
        // The window's bar goes back to 0; a terminal's is taken away, the log stays.
        std::lock_guard lock(m_mutex);
        if (m_barShown) EraseBar();
        m_barShown = false;
        m_percent = 0;
        Wake();
        return;
      }
      default:
        break;
    }
  }
  TerminalWindow::PostMessage(message, wParam, lParam, std::move(text));
  if (FailureReported()) Wake();
}

void RunWindow::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  TerminalWindow::MessageBox(text, caption, icon);
  Wake();
}

RunWindow::WaitEnd RunWindow::WaitFor(const std::function<bool()>& reached, std::optional<Clock::time_point> deadline,
                                      bool endsOnFailure) {
  for (;;) {
    if (reached()) return WaitEnd::Reached;
    if (endsOnFailure && FailureReported()) return WaitEnd::Failed;
    if (m_stop && m_stop->Received()) return WaitEnd::Stopped;
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return WaitEnd::TimedOut;
      timeoutMs = static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_stop ? m_stop->Fd() : -1, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return WaitEnd::Failed;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      if (read(m_wakeFd, &count, sizeof count) < 0) {
        // Another wait took the count first; the state is looked at again all the same.
      }
    }
    if (m_stop && (fds[1].revents & POLLIN)) m_stop->Take();
  }
}

void RunWindow::ShowProgress(uintptr_t percent) {
  std::lock_guard lock(m_mutex);
  m_percent = percent;
  if (!m_showsProgress) return;
  if (m_drawsBar)
    DrawBar();
  else
    TerminalWindow::WriteLine(m_out, "Progress: " + std::to_string(percent) + "%");
}

void RunWindow::DrawBar() {
  const int filled = static_cast<int>(std::min<uintptr_t>(m_percent, 100) * kBarWidth / 100);
  std::string bar = "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  std::fprintf(m_out, "%s%3u%%", bar.c_str(), static_cast<unsigned>(m_percent));
  std::fflush(m_out);
  m_barShown = true;
}

void RunWindow::EraseBar() {
  std::fputs("\r\033[K", m_out);
  std::fflush(m_out);
}

void RunWindow::WriteLine(std::FILE* to, const std::string& line) {
  const bool barWasShown = m_barShown;
  if (barWasShown) EraseBar();
  TerminalWindow::WriteLine(to, line);
  if (barWasShown) DrawBar();
}

void RunWindow::EndProgress() {
  std::lock_guard lock(m_mutex);
  if (!m_barShown) return;
  std::fputc('\n', m_out);
  std::fflush(m_out);
  m_barShown = false;
}

void RunWindow::TakeReceivedText(size_t count) {
  if (!m_app) return;
  std::vector<uint8_t> bytes = m_app->g_comBuffer.Copy(count);
  // Zeroing hands the buffer back: until then the worker leaves what arrives in the port's queue.
  m_app->g_comBuffer.Zero();
  for (const std::string& line : ReceivedLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    Log("Received: " + line);
}

}  // namespace qr::session
