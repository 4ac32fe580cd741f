#pragma once
// What happens in a run, as the front ends watch it: the line's opens and closes, every byte both
// ways, the worker's posts and boxes. Two decorators collect them without the worker knowing: one
// around the worker's serial port, one around the window it reports to (the run follower puts
// both in place). The run's trace, its event lines and the watch that names why a run failed are
// all told through here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/main_window.h"
#include "platform/serial_port.h"

namespace qr {

// Called from the worker's thread (the port, its posts and boxes) and from the front end's own.
// Every implementation is safe to call from both.
class IRunEvents {
 public:
  virtual ~IRunEvents() = default;
  // A line setting change: the open of `port` with a settings text; `error` says why it failed.
  virtual void LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) = 0;
  virtual void LineClosed() = 0;
  virtual void BytesRead(std::span<const uint8_t> bytes) = 0;
  // What the driver took (a write of nothing is one too: the loaders and sections make them).
  virtual void BytesWritten(std::span<const uint8_t> bytes) = 0;
  // The device hung up (a pulled adapter), noticed once per open.
  virtual void LineHungUp() = 0;
  // The worker's WM_WORKER_STATUS posts and its boxes.
  virtual void Status(uintptr_t code, uintptr_t value, const std::string& text) = 0;
  virtual void Box(const std::string& text, const std::string& caption) = 0;
};

// Tells several listeners; null entries are skipped.
class RunEventsFan : public IRunEvents {
 public:
  explicit RunEventsFan(std::vector<IRunEvents*> listeners) : m_listeners(std::move(listeners)) {}
  void LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) override;
  void LineClosed() override;
  void BytesRead(std::span<const uint8_t> bytes) override;
  void BytesWritten(std::span<const uint8_t> bytes) override;
  void LineHungUp() override;
  void Status(uintptr_t code, uintptr_t value, const std::string& text) override;
  void Box(const std::string& text, const std::string& caption) override;

 private:
  std::vector<IRunEvents*> m_listeners;
};

// The worker's serial port, tapped once: every open, close, byte and hang-up is told, and the
// times the silence rule looks at are kept. The worker writes and reads; any thread may look.
class PortTap : public ISerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  PortTap(std::unique_ptr<ISerialPort> inner, IRunEvents& events);

  void SetNotifyThread(ThreadId thread) override { m_inner->SetNotifyThread(thread); }
  bool Open(uint32_t port, const std::string& settings) override;
  void Close() override;
  bool IsOpen() const override { return m_inner->IsOpen(); }
  size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  size_t Write(const uint8_t* data, size_t count) override;
  bool WaitUntilSent(unsigned maxMs) override { return m_inner->WaitUntilSent(maxMs); }
  bool HungUp() const override;
  std::string DeviceOf(uint32_t port) const override { return m_inner->DeviceOf(port); }
  std::string LastError() const override { return m_inner->LastError(); }

  // The last byte either way, or open: a meter still talking, whatever it says.
  Clock::time_point LastActivity() const;
  // The last open or byte written: the updater's side of a run's activity.
  Clock::time_point LastSent() const;
  // Every byte handed to the line so far: a station tells a meter that took nothing by it.
  uint64_t BytesWritten() const { return m_written; }

 private:
  void Touch();
  void TouchSent();

  std::unique_ptr<ISerialPort> m_inner;
  IRunEvents& m_events;
  mutable bool m_hangupTold = false;  // only the worker's thread uses the port
  std::atomic<Clock::rep> m_lastActivity{0};
  std::atomic<Clock::rep> m_lastSent{0};
  std::atomic<uint64_t> m_written{0};
};

// The window the worker reports to, watched: the events are told first, then the window acts.
class WindowTap : public IMainWindow {
 public:
  WindowTap(IMainWindow& inner, IRunEvents& events) : m_inner(inner), m_events(events) {}

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text = {}) override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::string CrystalText() override { return m_inner.CrystalText(); }

 private:
  IMainWindow& m_inner;
  IRunEvents& m_events;
};

}  // namespace qr
