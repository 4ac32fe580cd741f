/*
 * Simulates a serial port in memory, with its queues and clock behind one mutex because the test
 * and the worker call in from different threads. Arrive fills the input queue and posts a notice,
 * and Read empties it. Write delivers at once or, on the timed line, stamps each byte with the
 * moment it leaves. Those stamps are compared with m_nowNs, which moves only through Advance and
 * WaitUntilSent, so no real time passes.
 */
#include "support/scripted_port.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/messages.h"
#include "platform/serial_settings.h"

namespace qr::test {

ScriptedPort::ScriptedPort(Line line, std::function<void(const std::string&)> log)
    : m_line(line), m_log(std::move(log)) {}

void ScriptedPort::Log(const std::string& event) {
  if (m_log) m_log(event);
}

void ScriptedPort::SetNotifyThread(ThreadId thread) {
  std::lock_guard lock(m_mutex);
  m_notify = thread;
}

void ScriptedPort::Arrive(const std::string& bytes) {
  ThreadId notify;
  uint32_t port;
  {
    std::lock_guard lock(m_mutex);
    if (!m_open) return;  // nobody listens: the bytes are lost
    m_input += bytes;
    notify = m_notify;
    port = m_port;
  }
  // Posted once the bytes are queued and the mutex is free, so a worker woken at once finds them.
  if (notify) PostThreadMessage(notify, WM_COM_RECEIVE, port, 0);
}

void ScriptedPort::Advance(unsigned ms) {
  std::lock_guard lock(m_mutex);
  m_nowNs += int64_t{ms} * 1'000'000;
}

void ScriptedPort::HangUpAfter(size_t writes) {
  std::lock_guard lock(m_mutex);
  m_writesLeft = writes;
}

bool ScriptedPort::HungUp() const {
  std::lock_guard lock(m_mutex);
  return m_open && m_hungUp;
}

// The caller holds m_mutex. Write stamps bytes in rising order, so the first one still travelling
// ends the search.
void ScriptedPort::LandDeparted() {
  while (!m_inFlight.empty() && m_inFlight.front().leavesAtNs <= m_nowNs) {
    m_delivered += static_cast<char>(m_inFlight.front().byte);
    m_inFlight.pop_front();
  }
}

std::vector<std::string> ScriptedPort::Writes() const {
  std::lock_guard lock(m_mutex);
  return m_writes;
}

std::string ScriptedPort::Delivered() {
  std::lock_guard lock(m_mutex);
  LandDeparted();
  return m_delivered;
}

size_t ScriptedPort::Dropped() const {
  std::lock_guard lock(m_mutex);
  return m_dropped;
}

double ScriptedPort::NowMs() const {
  std::lock_guard lock(m_mutex);
  return static_cast<double>(m_nowNs) / 1e6;
}

unsigned ScriptedPort::Rate() const {
  std::lock_guard lock(m_mutex);
  return m_rate;
}

bool ScriptedPort::Open(uint32_t port, const std::string& settings) {
  // Close takes the mutex itself, so it must run before the lock below. A refused open therefore
  // still leaves the previous port closed.
  Close();
  Log("open " + std::to_string(port) + " " + settings);
  std::lock_guard lock(m_mutex);
  if (m_failing.count(port)) return false;
  m_open = true;
  m_hungUp = false;
  m_writesLeft = SIZE_MAX;
  m_port = port;
  m_input.clear();  // both queues are discarded on open, as the real port does
  std::optional<SerialSettings> s = ParseSerialSettings(settings);
  if (!s) return false;  // open all the same, at the line settings it had
  m_rate = s->rate;
  // Start bit, data, parity and stop bits: 8 data bits, no parity and one stop bit give 1 + 8 + 0
  // + 1 = 10.
  m_bitsPerChar = 1 + s->dataBits + (s->parity == Parity::None ? 0 : 1) + (s->stopBits == StopBits::One ? 1 : 2);
  return true;
}

void ScriptedPort::Close() {
  std::lock_guard lock(m_mutex);
  if (!m_open) return;
  if (m_log) m_log("close");
  // Bytes already due are landed first, so only those still on the line count as dropped.
  LandDeparted();
  m_dropped += m_inFlight.size();
  m_inFlight.clear();
  m_lineFreeNs = m_nowNs;
  m_open = false;
}

bool ScriptedPort::IsOpen() const {
  std::lock_guard lock(m_mutex);
  return m_open;
}

size_t ScriptedPort::Read(uint8_t* buffer, size_t capacity, unsigned) {
  std::lock_guard lock(m_mutex);
  if (!m_open) return 0;
  size_t n = std::min(capacity, m_input.size());
  // The wait argument is ignored: an empty queue gives 0 at once, and bytes beyond the capacity
  // stay for the next call.
  std::copy_n(m_input.begin(), n, buffer);
  m_input.erase(0, n);
  return n;
}

size_t ScriptedPort::Write(const uint8_t* data, size_t count) {
  std::unique_lock lock(m_mutex);
  if (!m_open) return 0;
  if (m_log) m_log("write " + std::to_string(count));
  if (m_writesLeft == 0) {
    if (m_log) m_log("line gone");
    // Only the first failed write after an open posts the hang-up.
    const bool post = !std::exchange(m_hungUp, true);
    const ThreadId notify = m_notify;
    const uint32_t port = m_port;
    lock.unlock();
    if (post && notify) PostThreadMessage(notify, WM_COM_HANGUP, port, 0);
    return 0;
  }
  if (m_writesLeft != SIZE_MAX) --m_writesLeft;
  m_writes.emplace_back(reinterpret_cast<const char*>(data), count);
  if (m_line == Line::Instant) {
    m_delivered.append(reinterpret_cast<const char*>(data), count);
    return count;
  }
  // A busy line queues new bytes behind the last one; an idle line starts now.
  int64_t start = std::max(m_nowNs, m_lineFreeNs);
  int64_t bitNsTimesRate = int64_t{m_bitsPerChar} * 1'000'000'000;
  // Multiplying before dividing keeps rounding from adding up: at 9600 and 10 bits, two bytes
  // leave 1041666 and 2083333 ns after the start.
  for (size_t i = 0; i < count; ++i)
    m_inFlight.push_back({data[i], start + static_cast<int64_t>(i + 1) * bitNsTimesRate / m_rate});
  if (count) m_lineFreeNs = m_inFlight.back().leavesAtNs;
  return count;
}

bool ScriptedPort::WaitUntilSent(unsigned maxMs) {
  std::lock_guard lock(m_mutex);
  if (m_log) m_log("wait-sent " + std::to_string(maxMs));
  if (!m_open || m_line == Line::Instant) return true;
  if (!m_waitWorks) return false;
  int64_t limit = m_nowNs + int64_t{maxMs} * 1'000'000;
  // The clock never runs backwards or past the limit. With the line free at 2083333 ns and the
  // clock at 0, a 1 ms wait stops at 1000000 and fails; 3 ms stops at 2083333 and succeeds.
  m_nowNs = std::clamp(m_lineFreeNs, m_nowNs, limit);
  return m_lineFreeNs <= m_nowNs;
}

}  // namespace qr::test
