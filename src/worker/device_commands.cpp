// The maintenance commands typed in the window's command box. Words are compared exactly.

#include <cstring>

#include "platform/messages.h"
#include "worker/ui_thread.h"

namespace qr {
namespace {

constexpr size_t kPatternLen = 16;

}  // namespace

void CUIThread::OnSendCommand(const Message& msg) {
  const std::string& word = msg.text;
  auto sendPattern = [this](uint8_t value) {
    uint8_t pattern[kPatternLen];
    std::memset(pattern, value, sizeof pattern);
    m_comm.Write(pattern, sizeof pattern);
  };
  if (word == "reset") {
    sendPattern(0xFF);
  } else if (word == "initflash") {
    // The erase marker: no section, and a flash map length no image can have. It stays until the
    // image is cleared and loaded again, so a later Update erases once more.
    m_image.m_dwCodeLen = m_image.m_dwFontLen = m_image.m_dwBmpLen = m_image.m_dwLogoLen = 0;
    m_image.m_dwFlashMapLen = 0xFFFFFFFF;
    m_app.g_bUpdating = 1;
    PostStatus(STATUS_TEXT, 0, "----Erase Flash:");
    StartRun(msg.lParam);
  } else if (word == "pcdemo") {
    sendPattern(0xEE);
  }
}

}  // namespace qr
