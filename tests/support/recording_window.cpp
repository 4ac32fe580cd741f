/*
 * Stands in for the program's window in tests: it stores posted messages, message boxes and the
 * crystal text, and hands copies of them to the test. A received-text message also drains the
 * app's shared receive buffer, or leaves it full when the test has turned taking off. One mutex
 * guards the records, and changes to posts, boxes or received text wake WaitFor.
 */
#include "support/recording_window.h"

#include "platform/messages.h"

namespace qr::test {

void RecordingWindow::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  {
    std::lock_guard lock(m_mutex);
    Posted posted{message, wParam, lParam, std::move(text), {}};
    if (message == WM_RX_TEXT && m_app) {
      if (m_takes) {
        std::vector<uint8_t> bytes = m_app->g_comBuffer.Copy(wParam);
        posted.received.assign(bytes.begin(), bytes.end());
        m_received += posted.received;
        m_app->g_comBuffer.Zero();
      } else {
        // The buffer stays unzeroed, and a later message replaces this count: 3 and then 8 leaves
        // 8 to copy.
        m_held = wParam;
      }
    }
    m_posts.push_back(std::move(posted));
  }
  // Notified after the lock is released, so a woken waiter need not block on it.
  m_changed.notify_all();
}

void RecordingWindow::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  {
    std::lock_guard lock(m_mutex);
    m_boxes.push_back({text, caption, icon});
  }
  m_changed.notify_all();
}

std::string RecordingWindow::CrystalText() {
  std::lock_guard lock(m_mutex);
  return m_crystal;
}

void RecordingWindow::SetCrystalText(std::string text) {
  std::lock_guard lock(m_mutex);
  m_crystal = std::move(text);
}

// Turning this back on does not fetch text already held; that takes a call to TakeHeldText.
void RecordingWindow::SetTakesReceivedText(bool takes) {
  std::lock_guard lock(m_mutex);
  m_takes = takes;
}

// Adds to the whole received text only; the stored post keeps its empty `received`. With nothing
// held it returns without waking waiters.
void RecordingWindow::TakeHeldText() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_app || m_held == 0) return;
    std::vector<uint8_t> bytes = m_app->g_comBuffer.Copy(m_held);
    m_received.append(bytes.begin(), bytes.end());
    m_app->g_comBuffer.Zero();
    m_held = 0;
  }
  m_changed.notify_all();
}

std::vector<Posted> RecordingWindow::Posts() const {
  std::lock_guard lock(m_mutex);
  return m_posts;
}

std::vector<Box> RecordingWindow::Boxes() const {
  std::lock_guard lock(m_mutex);
  return m_boxes;
}

std::string RecordingWindow::ReceivedText() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

namespace {

// Keeps posting order, and works on the copy from Posts(), so `field` runs without the lock.
template <typename T, typename F>
std::vector<T> Collect(const std::vector<Posted>& posts, uintptr_t code, F field) {
  std::vector<T> out;
  for (const Posted& p : posts)
    if (p.message == WM_WORKER_STATUS && p.wParam == code) out.push_back(field(p));
  return out;
}

}  // namespace

std::vector<std::string> RecordingWindow::StatusTexts() const {
  return Collect<std::string>(Posts(), STATUS_TEXT, [](const Posted& p) { return p.text; });
}

std::vector<std::string> RecordingWindow::ErrorTexts() const {
  return Collect<std::string>(Posts(), STATUS_ERROR, [](const Posted& p) { return p.text; });
}

std::vector<uintptr_t> RecordingWindow::Progress() const {
  return Collect<uintptr_t>(Posts(), STATUS_PROGRESS, [](const Posted& p) { return p.lParam; });
}

std::vector<uintptr_t> RecordingWindow::PortStatuses() const {
  return Collect<uintptr_t>(Posts(), STATUS_PORT, [](const Posted& p) { return p.lParam; });
}

// Without `code`, every post of that message counts, whatever its wParam.
size_t RecordingWindow::CountOf(uint32_t message, std::optional<uintptr_t> code) const {
  size_t n = 0;
  for (const Posted& p : Posts())
    if (p.message == message && (!code || p.wParam == *code)) ++n;
  return n;
}

bool RecordingWindow::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs unlocked because it may call the getters, which lock the mutex themselves.
  // It is tried at least once, even with a zero timeout.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(m_mutex);
    // A change between the check and this wait goes unnoticed, so the wait is capped at 5 ms
    // before the predicate is tried again.
    m_changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qr::test
