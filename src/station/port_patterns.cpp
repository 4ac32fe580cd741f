#include "station/port_patterns.h"

#include <glob.h>

#include <algorithm>

namespace qr::station {

bool IsPortPattern(const std::string& text) {
  return text.find('/') != std::string::npos && text.find_first_of("*?[") != std::string::npos;
}

std::vector<std::string> PortPatternMatches(const std::string& pattern) {
  std::vector<std::string> names;
  glob_t found{};
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) names.emplace_back(found.gl_pathv[i]);
  globfree(&found);
  std::sort(names.begin(), names.end());
  return names;
}

PortFollower::PortFollower(std::vector<std::string> patterns, std::chrono::milliseconds lookEvery)
    : m_patterns(std::move(patterns)), m_lookEvery(lookEvery) {
  if (Follows()) m_watch = OpenDeviceWatch();
}

std::vector<std::string> PortFollower::NewMatches() {
  const auto now = std::chrono::steady_clock::now();
  bool changed = m_watch && m_watch->Read();
  if (!changed && now - m_lastLook < m_lookEvery) return {};
  m_lastLook = now;
  std::vector<std::string> fresh;
  for (const std::string& pattern : m_patterns)
    for (std::string& name : PortPatternMatches(pattern))
      if (m_given.insert(name).second) fresh.push_back(std::move(name));
  return fresh;
}

}  // namespace qr::station
