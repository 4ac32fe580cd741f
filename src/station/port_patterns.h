#pragma once
// Ports that follow a USB hub: a port given as a glob over device names
// (/dev/serial/by-path/pci-*-usb-0:1.*:1.0-port0) stands for every device that matches it, now
// and later. An adapter plugged in while the station runs is a new port at once; one pulled keeps
// its port, which waits for it to come back (a by-path name comes back with the hub's socket, a
// by-id name with the adapter).

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/device_watch.h"

namespace qr::station {

// A path with a glob's *, ? or [.
bool IsPortPattern(const std::string& text);

// The names that match `pattern` now, sorted.
std::vector<std::string> PortPatternMatches(const std::string& pattern);

class PortFollower {
 public:
  // `lookEvery`: how often the names are looked at when no device watch says they changed (a
  // watch of udev sees /dev only; a pattern may name any folder).
  PortFollower(std::vector<std::string> patterns, std::chrono::milliseconds lookEvery);

  bool Follows() const { return !m_patterns.empty(); }
  // Readable when the devices may have changed; -1 when there is no watch.
  int Fd() const { return m_watch ? m_watch->Fd() : -1; }
  // The names that match and were not given out before, once the watch has told of a change or
  // `lookEvery` has passed; names already given out are not given again, gone or back.
  std::vector<std::string> NewMatches();

 private:
  std::vector<std::string> m_patterns;
  std::chrono::milliseconds m_lookEvery;
  std::unique_ptr<DeviceWatch> m_watch;
  std::chrono::steady_clock::time_point m_lastLook{};
  std::set<std::string> m_given;
};

}  // namespace qr::station
