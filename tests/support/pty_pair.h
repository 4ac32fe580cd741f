#pragma once
// A pseudo-terminal standing in for a serial cable: the code under test opens the slave device by
// its path; the test plays the meter on the master side.

#include <chrono>
#include <string>

namespace qr::test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return m_slavePath; }
  int MasterFd() const { return m_master; }

  // Bytes as the meter sends them.
  void Send(const std::string& bytes);
  // Reads until `count` bytes came or `timeout` passed; returns what came.
  std::string Receive(size_t count, std::chrono::milliseconds timeout);
  // Reads whatever arrives until the line has been quiet for `quiet`.
  std::string ReceiveUntilQuiet(std::chrono::milliseconds quiet);

  // Bytes waiting on the updater's side of the line, not yet read by it; and their discarding, as
  // a flush of the updater's input queue does it.
  size_t SlaveQueued() const;
  void DiscardSlaveInput();

  // The bit rate the updater set on its side of the line (0 when it cannot be read).
  unsigned SlaveRate() const;

  // Closing the master side looks like a pulled cable to the updater.
  void CloseMaster();

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
};

}  // namespace qr::test
