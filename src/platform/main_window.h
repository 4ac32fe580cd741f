#pragma once
// What the worker may ask of the main window. The Qt window, the command line and the tests each
// implement it. The worker never touches a widget: everything goes through here.

#include <cstdint>
#include <string>

namespace qr {

enum class BoxIcon { Warning, Error };

class IMainWindow {
 public:
  virtual ~IMainWindow() = default;

  // Queues a window message (WM_RX_TEXT, WM_WORKER_STATUS) and returns at once. A status text
  // rides in `text`, copied, never as an address.
  virtual void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) = 0;

  // Shows a modal box owned by the main window and returns once the user has closed it.
  virtual void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;

  // The text the crystal list shows right now ("4M" ... "27M"). Must not wait on the window
  // thread: the window keeps a copy that it refreshes on every selection change.
  virtual std::string CrystalText() = 0;
};

}  // namespace qr
