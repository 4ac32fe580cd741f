/*
 * Passes what happens on the worker's port and in the window it reports to on to a list of
 * listeners. PortTap and WindowTap forward each call to the object they wrap and turn it into
 * events, and RunEventsFan repeats each event to its listeners in list order, on the calling
 * thread. PortTap also keeps atomic times and a byte count that other threads may read while the
 * worker uses the port.
 */
#include "frontend/run_events.h"

#include "platform/messages.h"

namespace qr {

void RunEventsFan::LineOpened(uint32_t port, const std::string& settings, bool opened, const std::string& error) {
  for (IRunEvents* l : m_listeners)
    if (l) l->LineOpened(port, settings, opened, error);
}
void RunEventsFan::LineClosed() {
  for (IRunEvents* l : m_listeners)
    if (l) l->LineClosed();
}
void RunEventsFan::BytesRead(std::span<const uint8_t> bytes) {
  for (IRunEvents* l : m_listeners)
    if (l) l->BytesRead(bytes);
}
void RunEventsFan::BytesWritten(std::span<const uint8_t> bytes) {
  for (IRunEvents* l : m_listeners)
    if (l) l->BytesWritten(bytes);
}
void RunEventsFan::LineHungUp() {
  for (IRunEvents* l : m_listeners)
    if (l) l->LineHungUp();
}
void RunEventsFan::Status(uintptr_t code, uintptr_t value, const std::string& text) {
  for (IRunEvents* l : m_listeners)
    if (l) l->Status(code, value, text);
}
void RunEventsFan::Box(const std::string& text, const std::string& caption) {
  for (IRunEvents* l : m_listeners)
    if (l) l->Box(text, caption);
}

PortTap::PortTap(std::unique_ptr<ISerialPort> inner, IRunEvents& events)
    : m_inner(std::move(inner)), m_events(events) {
  TouchSent();
}

bool PortTap::Open(uint32_t port, const std::string& settings) {
  TouchSent();
  const bool opened = m_inner->Open(port, settings);
  // Reset after each open, failed or not, so that a hang-up on the new line is told again.
  m_hangupTold = false;
  m_events.LineOpened(port, settings, opened, opened ? std::string() : m_inner->LastError());
  return opened;
}

void PortTap::Close() {
  // Asked before the inner port closes, so closing a port that is not open tells nothing.
  if (m_inner->IsOpen()) m_events.LineClosed();
  m_inner->Close();
}

size_t PortTap::Read(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  const size_t n = m_inner->Read(buffer, capacity, waitMs);
  if (n > 0) {
    Touch();
    m_events.BytesRead({buffer, n});
  }
  return n;
}

size_t PortTap::Write(const uint8_t* data, size_t count) {
  const size_t n = m_inner->Write(data, count);
  m_written += n;
  // Moves the sent time even when the driver took 0 bytes: an attempt to write counts as the
  // updater's activity.
  TouchSent();
  if (m_inner->IsOpen()) m_events.BytesWritten({data, n});
  // Called for its side effect: a hang-up that shows up at this write is told now, after the
  // bytes.
  HungUp();
  return n;
}

namespace {

PortTap::Clock::time_point TimeOf(PortTap::Clock::rep ticks) {
  return PortTap::Clock::time_point(PortTap::Clock::duration(ticks));
}

}  // namespace

PortTap::Clock::time_point PortTap::LastActivity() const { return TimeOf(m_lastActivity.load()); }
PortTap::Clock::time_point PortTap::LastSent() const { return TimeOf(m_lastSent.load()); }

void PortTap::Touch() { m_lastActivity = Clock::now().time_since_epoch().count(); }

void PortTap::TouchSent() {
  Touch();
  // Copies the time Touch stored instead of reading the clock again, so one send gives both times
  // the same value.
  m_lastSent = m_lastActivity.load();
}

bool PortTap::HungUp() const {
  const bool gone = m_inner->HungUp();
  if (gone && !m_hangupTold) {
    m_hangupTold = true;
    m_events.LineHungUp();
  }
  return gone;
}

void WindowTap::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  if (message == WM_WORKER_STATUS) m_events.Status(wParam, lParam, text);
  m_inner.PostMessage(message, wParam, lParam, std::move(text));
}

void WindowTap::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  m_events.Box(text, caption);
  m_inner.MessageBox(text, caption, icon);
}

}  // namespace qr
