#include "session/draining_port.h"

#include "platform/pause.h"

namespace qr::session {

DrainingPort::DrainingPort(std::unique_ptr<ISerialPort> port, unsigned limitMs, unsigned marginMs)
    : m_port(std::move(port)), m_limitMs(limitMs), m_marginMs(marginMs) {}

bool DrainingPort::Open(uint32_t port, const std::string& settings) {
  m_written = false;
  return m_port->Open(port, settings);
}

size_t DrainingPort::Write(const uint8_t* data, size_t count) {
  size_t written = m_port->Write(data, count);
  if (written) m_written = true;
  return written;
}

void DrainingPort::Close() {
  if (m_written && m_port->IsOpen()) {
    m_port->WaitUntilSent(m_limitMs);
    Pause(m_marginMs);
  }
  m_written = false;
  m_port->Close();
}

}  // namespace qr::session
