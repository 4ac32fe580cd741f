// The meter's replies: any byte stream into the worker on a port played by the harness, with the
// window's Update, Cancel, a pulled line and the command box mixed in, on the harness's thread.
// Whatever the meter sends, nothing crashes or waits, and every byte that arrived is accounted
// for: still queued, discarded by an open, taken as a reply, shown as received text, or dropped as
// a batch that starts with 0 (the window's rule).
//
// Input: a script of steps. A step's first byte picks what happens; its next bytes are its own.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/messages.h"
#include "platform/pause.h"
#include "platform/serial_port.h"
#include "worker/shared_state.h"
#include "worker/ui_thread.h"

namespace qr::fuzz {
namespace {

// The meter's end of the line. It keeps the books the harness checks.
class MeterLine : public ISerialPort {
 public:
  explicit MeterLine(SharedState& app) : m_app(app) {}

  void Reset() {
    m_open = m_hungUp = false;
    m_queued.clear();
    m_arrived = m_discarded = m_replies = m_shown = m_zeroBatches = 0;
  }
  void Arrive(const uint8_t* bytes, size_t n) {
    m_queued.append(reinterpret_cast<const char*>(bytes), n);
    m_arrived += n;
  }
  void PullCable() { m_hungUp = m_open; }
  size_t Unaccounted() const {
    return m_arrived - m_queued.size() - m_discarded - m_replies - m_shown - m_zeroBatches;
  }
  // What the window took as received text, told by the harness's window.
  void Shown(size_t n) { m_shown += n; }

  void SetNotifyThread(ThreadId) override {}
  bool Open(uint32_t, const std::string&) override {
    // Every open discards both queues, as the real port does.
    m_discarded += m_queued.size();
    m_queued.clear();
    m_open = true;
    m_hungUp = false;
    return true;
  }
  void Close() override { m_open = false; }
  bool IsOpen() const override { return m_open; }
  size_t Read(uint8_t* buffer, size_t capacity, unsigned) override {
    if (!m_open) return 0;
    const size_t n = std::min(capacity, m_queued.size());
    std::copy_n(m_queued.data(), n, buffer);
    m_queued.erase(0, n);
    if (n == 0) return 0;
    if (m_app.g_bUpdating)
      m_replies += n;
    else if (buffer[0] == 0)
      m_zeroBatches += n;
    // Otherwise the worker hands the batch to the window, which reports it through Shown().
    return n;
  }
  size_t Write(const uint8_t*, size_t count) override { return m_open && !m_hungUp ? count : 0; }
  bool WaitUntilSent(unsigned) override { return true; }
  bool HungUp() const override { return m_hungUp; }
  std::string DeviceOf(uint32_t port) const override { return "meter" + std::to_string(port); }
  std::string LastError() const override { return {}; }

 private:
  SharedState& m_app;
  bool m_open = false, m_hungUp = false;
  std::string m_queued;
  size_t m_arrived = 0, m_discarded = 0, m_replies = 0, m_shown = 0, m_zeroBatches = 0;
};

// Takes every batch of received text at once and hands the buffer back, as the window does.
class TakingWindow : public SilentWindow {
 public:
  TakingWindow(SharedState& app, MeterLine*& line) : m_app(app), m_line(line) {}
  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t, std::string) override {
    if (message != WM_RX_TEXT) return;
    m_line->Shown(wParam);
    m_app.g_comBuffer.Zero();
  }

 private:
  SharedState& m_app;
  MeterLine*& m_line;
};

// Loaders for both variants and every crystal, small enough to go in one block.
void PutLoaders() {
  const std::string loader1 = std::string("\0\0\0\x21", 4) + std::string(32, 'L') + "P";
  const std::string loader2 = std::string("\0\0\x10\x05", 4) + std::string(0x1004, 'M') + "P";
  for (const char* variant : {"Qr7430C", "Qr7430M"}) {
    for (const char* crystal : {"4M", "8M", "13.5M", "16M", "27M"})
      WriteFuzzFile(std::string("Lib/") + variant + "/Pgm_" + crystal + ".bin",
                    reinterpret_cast<const uint8_t*>(loader1.data()), loader1.size());
  }
  WriteFuzzFile("Lib/Qr7430C/Pgm_7430C.bin", reinterpret_cast<const uint8_t*>(loader2.data()), loader2.size());
  WriteFuzzFile("Lib/Qr7430M/Pgm_7430M.bin", reinterpret_cast<const uint8_t*>(loader2.data()), loader2.size());
}

struct Harness {
  SharedState app;
  MeterLine* line = nullptr;
  TakingWindow window{app, line};
  std::unique_ptr<CUIThread> worker;

  Harness() {
    PutLoaders();
    app.m_folders = ProgramFolders::InOneFolder(FuzzPath("Lib"));
    auto port = std::make_unique<MeterLine>(app);
    line = port.get();
    worker = std::make_unique<CUIThread>(app, window, std::move(port));
    SetPauseFunction([](unsigned) {});
  }

  // Each input starts from the same state: the port open at the user's settings, no run, and
  // sections of a few blocks (an erase, "initflash", replaces them with its marker).
  void Reset() {
    line->Reset();
    app.g_bUpdating = 0;
    app.g_bVariantM = 0;
    app.g_bFlashLinePending = 1;
    app.g_comBuffer.Zero();
    CFlashImage& image = worker->Image();
    image.m_dwCodeLen = 5000;
    image.m_dwFontLen = 100;
    image.m_dwBmpLen = 0;
    image.m_dwLogoLen = 2048;
    image.m_dwFlashMapLen = 0;
    Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
  }

  void Post(uint32_t message, uintptr_t wParam = 0, uintptr_t lParam = 0, std::string text = {}) {
    worker->Dispatch(Message{message, wParam, lParam, std::move(text)});
  }
};

}  // namespace

int FuzzMeterReplies(const uint8_t* data, size_t size) {
  static Harness h;
  h.Reset();
  size_t at = 0;
  auto next = [&] { return at < size ? data[at++] : uint8_t{0}; };
  for (int steps = 0; steps < 64 && at < size; ++steps) {
    const uint8_t step = next();
    if (step % 8 == 6) {  // Update with a crystal index, one past the list included
      h.app.g_bUpdating = 1;
      h.Post(WM_START_UPDATE, next() % 6);
    } else if (step % 8 == 7) {  // Cancel, as the window's: the flag down, the user's settings again
      h.app.g_bUpdating = 0;
      h.Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
    } else if (step == 5) {  // the cable pulled, and the port opened again
      h.line->PullCable();
      h.Post(WM_COM_HANGUP, 1);
      h.Post(WM_OPEN_PORT, 0, 1, "115200,N,8,1");
    } else if (step == 13) {  // the command box
      const uintptr_t crystal = next() % 5;
      h.Post(WM_SEND_COMMAND, 0, crystal, next() % 2 ? "initflash" : "reset");
    } else {  // bytes from the meter, read by the next notification
      const size_t n = std::min<size_t>(size - at, step % 8 + 1 + (step >> 6) * 8);
      h.line->Arrive(data + at, n);
      at += n;
      h.Post(WM_COM_RECEIVE, 1);
    }
  }
  if (h.line->Unaccounted() != 0) std::abort();  // a byte neither queued, discarded nor taken
  return 0;
}

}  // namespace qr::fuzz
