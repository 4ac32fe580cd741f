#pragma once
// A stand-in for the main window: records what the worker posts and the boxes it shows (each box
// is answered at once), hands received bytes over as the window does, and serves a crystal text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_window.h"
#include "worker/shared_state.h"

namespace qr::test {

struct Posted {
  uint32_t message;
  uintptr_t wParam;
  uintptr_t lParam;
  std::string text;
  std::string received;  // the bytes a WM_RX_TEXT handed over
};

struct Box {
  std::string text;
  std::string caption;
  BoxIcon icon;
};

class RecordingWindow : public IMainWindow {
 public:
  // With the shared state, WM_RX_TEXT takes the bytes from g_comBuffer and zeroes it, as the
  // window does.
  explicit RecordingWindow(SharedState* app = nullptr) : m_app(app) {}

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::string CrystalText() override;

  void SetCrystalText(std::string text);
  // While false, received batches are noted but left in g_comBuffer, as by a window that has not
  // got round to them; TakeHeldText() then takes what is there.
  void SetTakesReceivedText(bool takes);
  void TakeHeldText();

  std::vector<Posted> Posts() const;
  std::vector<Box> Boxes() const;
  std::string ReceivedText() const;
  std::vector<std::string> StatusTexts() const;     // STATUS_TEXT, in order
  std::vector<std::string> ErrorTexts() const;      // STATUS_ERROR, in order
  std::vector<uintptr_t> Progress() const;          // STATUS_PROGRESS values, in order
  std::vector<uintptr_t> PortStatuses() const;      // STATUS_PORT values, in order
  size_t CountOf(uint32_t message, std::optional<uintptr_t> code = std::nullopt) const;

  // Waits until the predicate holds; false if `timeout` passed first.
  bool WaitFor(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

 private:
  SharedState* m_app;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Posted> m_posts;
  std::vector<Box> m_boxes;
  std::string m_received;
  std::string m_crystal = "27M";
  bool m_takes = true;
  size_t m_held = 0;
};

}  // namespace qr::test
