#pragma once
// A serial port whose close first lets what was written leave the line. Closing a port discards
// output not yet sent, and the worker closes its port as soon as it quits: a command that quits
// right after handing the meter a few bytes would otherwise cut them off.

#include <memory>

#include "platform/serial_port.h"

namespace qr::session {

class DrainingPort : public ISerialPort {
 public:
  // Waits at most `limitMs` for the line, then `marginMs` more for an adapter's own buffer.
  DrainingPort(std::unique_ptr<ISerialPort> port, unsigned limitMs, unsigned marginMs);

  void SetNotifyThread(ThreadId thread) override { m_port->SetNotifyThread(thread); }
  bool Open(uint32_t port, const std::string& settings) override;
  void Close() override;
  bool IsOpen() const override { return m_port->IsOpen(); }
  size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) override {
    return m_port->Read(buffer, capacity, waitMs);
  }
  size_t Write(const uint8_t* data, size_t count) override;
  bool WaitUntilSent(unsigned maxMs) override { return m_port->WaitUntilSent(maxMs); }
  bool HungUp() const override { return m_port->HungUp(); }
  std::string DeviceOf(uint32_t port) const override { return m_port->DeviceOf(port); }
  std::string LastError() const override { return m_port->LastError(); }

 private:
  std::unique_ptr<ISerialPort> m_port;
  const unsigned m_limitMs;
  const unsigned m_marginMs;
  bool m_written = false;  // since the port was opened
};

}  // namespace qr::session
