#pragma once
// The serial port as the worker uses it. cnComm is the real one; tests substitute scripted ports.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/thread_messages.h"

namespace qr {

class ISerialPort {
 public:
  virtual ~ISerialPort() = default;

  // The thread that receives WM_COM_RECEIVE (and WM_COM_HANGUP) while the port is open.
  virtual void SetNotifyThread(ThreadId thread) = 0;

  // Opens port 1 to 1024 with a settings text such as "115200,N,8,1". When the device opened but
  // a later step failed (the settings text among them), the result is false yet the port stays
  // open at the line settings it had.
  virtual bool Open(uint32_t port, const std::string& settings) = 0;
  // Discards output not yet sent, stops the monitor thread, closes. Nothing when not open.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // 0 at once when nothing is queued (or the port is not open); otherwise what is queued, at most
  // `capacity` bytes, waiting at most `waitMs` for the read to complete.
  virtual size_t Read(uint8_t* buffer, size_t capacity, unsigned waitMs) = 0;
  // Hands the bytes to the driver and returns without waiting for them to leave the line. A write
  // that finds the line gone counts as its hang-up: HungUp() is true at once, and WM_COM_HANGUP is
  // posted once for the open, whoever notices first.
  virtual size_t Write(const uint8_t* data, size_t count) = 0;
  // Waits until what was written has left the line, at most `maxMs`. False on the time limit.
  virtual bool WaitUntilSent(unsigned maxMs) = 0;

  // Whether the device of the current open has hung up (a write found the line gone, or the
  // hang-up was posted). A WM_COM_HANGUP that was posted before a reopen must not close the new
  // port, and a transfer stops writing to a line that is gone.
  virtual bool HungUp() const = 0;

  // For messages: the device behind a port number, and why the last open failed.
  virtual std::string DeviceOf(uint32_t port) const = 0;
  virtual std::string LastError() const = 0;
};

}  // namespace qr
