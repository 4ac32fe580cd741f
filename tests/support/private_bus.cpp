#include "support/private_bus.h"

namespace qr::test {

PrivateBusDaemon::PrivateBusDaemon() {
  const std::string config = m_dir.Write("bus.conf", "<busconfig>\n"
                                                     "  <type>session</type>\n"
                                                     "  <listen>unix:dir=" + m_dir.Path() + "</listen>\n"
                                                     "  <auth>EXTERNAL</auth>\n"
                                                     "  <policy context=\"default\">\n"
                                                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                                     "    <allow eavesdrop=\"true\"/>\n"
                                                     "    <allow own=\"*\"/>\n"
                                                     "  </policy>\n"
                                                     "</busconfig>\n");
  m_daemon = std::make_unique<StartedCommand>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
  if (!m_daemon->WaitForOutput("\n", std::chrono::seconds(10))) return;
  m_address = m_daemon->Out();
  m_address.erase(m_address.find_last_not_of(" \n") + 1);
}

}  // namespace qr::test
