#pragma once
// Where the window's sequences write their status lines: the window's log list, or a terminal.

#include <string>

namespace qr {

class ILogView {
 public:
  virtual ~ILogView() = default;
  virtual void AddLogLine(const std::string& text) = 0;
};

}  // namespace qr
