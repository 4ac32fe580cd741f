#pragma once
// A D-Bus daemon of the test's own, with the session bus's rules and nothing on it but what the
// test registers (nothing is activated). It ends with the object.

#include <memory>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qr::test {

class PrivateBusDaemon {
 public:
  PrivateBusDaemon();
  // Its address; empty when dbus-daemon did not start (scripts/deps.sh installs it).
  const std::string& Address() const { return m_address; }

 private:
  TempDir m_dir;
  std::unique_ptr<StartedCommand> m_daemon;
  std::string m_address;
};

}  // namespace qr::test
