#pragma once
// A serial port played by the test. It records what the worker opens, writes and waits for, in
// the order it happens, and hands the worker the bytes the test lets arrive.
//
// With the timed line it behaves as a driver on a real line: written bytes leave one character
// time after another at the current rate, on a virtual clock that the test advances (with the
// pauses the worker takes) and that WaitUntilSent moves on to when the line is free; closing the
// port drops what has not left yet. A pseudo-terminal has no line time, so only this shows what
// the reopen after the first-stage loader does to bytes still on their way.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace qr::test {

class ScriptedPort : public ISerialPort {
 public:
  enum class Line { Instant, Timed };
  // Every event also goes to `log` when given: "open 1 9600,N,8,1", "close", "write 2048",
  // "wait-sent 3000".
  explicit ScriptedPort(Line line = Line::Instant, std::function<void(const std::string&)> log = {});

  // The test side.
  void Arrive(const std::string& bytes);  // queued for Read; posts WM_COM_RECEIVE while open
  void FailOpen(uint32_t port) {
    std::lock_guard lock(m_mutex);
    m_failing.insert(port);
  }
  void AllowOpen(uint32_t port) {
    std::lock_guard lock(m_mutex);
    m_failing.erase(port);
  }
  void IgnoreWaitUntilSent() { m_waitWorks = false; }  // a driver that cannot tell: returns at once
  void Advance(unsigned ms);                            // the virtual clock
  // The line is gone after `writes` more writes: later ones fail, HungUp() is true and the hang-up
  // is posted, as a pulled cable does to the real port. A new open brings the line back.
  void HangUpAfter(size_t writes);

  std::vector<std::string> Writes() const;  // each write as the worker made it, empty ones too
  std::string Delivered();                  // what has left the line so far (everything, untimed)
  size_t Dropped() const;                   // bytes a close discarded
  double NowMs() const;
  unsigned Rate() const;

  void SetNotifyThread(ThreadId thread) override;
  bool Open(uint32_t port, const std::string& settings) override;
  void Close() override;
  bool IsOpen() const override;
  size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  size_t Write(const uint8_t* data, size_t count) override;
  bool WaitUntilSent(unsigned maxMs) override;
  std::string DeviceOf(uint32_t port) const override { return "scripted" + std::to_string(port); }
  std::string LastError() const override { return {}; }
  bool HungUp() const override;

 private:
  struct InFlight {
    uint8_t byte;
    int64_t leavesAtNs;
  };
  void Log(const std::string& event);
  void LandDeparted();  // moves what has left by now to the delivered bytes

  const Line m_line;
  std::function<void(const std::string&)> m_log;
  mutable std::mutex m_mutex;
  ThreadId m_notify = 0;
  std::set<uint32_t> m_failing;
  bool m_waitWorks = true;
  bool m_open = false;
  bool m_hungUp = false;
  size_t m_writesLeft = SIZE_MAX;  // before the line is gone
  uint32_t m_port = 0;
  unsigned m_rate = 9600;
  unsigned m_bitsPerChar = 10;
  int64_t m_nowNs = 0;
  int64_t m_lineFreeNs = 0;
  std::string m_input;
  std::vector<std::string> m_writes;
  std::deque<InFlight> m_inFlight;
  std::string m_delivered;
  size_t m_dropped = 0;
};

}  // namespace qr::test
