#include "frontend/window_sequences.h"

#include "image/flash_image.h"
#include "platform/messages.h"

namespace qr {

WindowSequences::WindowSequences(SharedState& app, ILogView& log, std::function<bool()> serve, WorkerLinkTiming timing)
    : m_app(app), m_log(log), m_link(app, std::move(serve), timing) {}

void WindowSequences::ClearImage() {
  m_link.PostImageJob(WM_CLEAR_IMAGE);
  m_link.WaitWhileBusy();
}

bool WindowSequences::LoadFiles(const std::vector<std::string>& files) {
  m_log.AddLogLine("----Include Files:");
  for (const std::string& file : files) {
    if (!m_link.WaitWhileBusy()) return false;
    m_app.g_strFilePath = file;
    m_log.AddLogLine(file);
    if (!m_link.PostImageJob(WM_LOAD_IMAGE, file)) return false;
  }
  return true;
}

bool WindowSequences::WaitForImageJobs() { return m_link.WaitWhileBusy(); }

void WindowSequences::SaveImage(const std::string& path) {
  m_log.AddLogLine("----Save Files To:");
  m_app.g_strFilePath = path;
  m_log.AddLogLine(path);
  m_link.PostImageJob(WM_SAVE_IMAGE, path);
}

void WindowSequences::RequestPortOpen(uint32_t port, const std::string& settings) {
  m_port = port;
  m_settings = settings;
  m_link.Post(WM_OPEN_PORT, 0, port, settings);
}

std::string WindowSequences::RefusedSectionWarning() const {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kSections[] = {{CFlashImage::kRefusedCode, "code"},
                   {CFlashImage::kRefusedFont, "font"},
                   {CFlashImage::kRefusedBitmap, "bitmap"},
                   {CFlashImage::kRefusedLogo, "logo"}};
  const uint32_t refused = m_app.m_dwRefusedSections;
  std::string names;
  for (const auto& section : kSections) {
    if (!(refused & section.bit)) continue;
    if (!names.empty()) names += ", ";
    names += section.name;
  }
  if (names.empty()) return {};
  return "The firmware holds a section that was refused when it was loaded (" + names +
         "): it does not fit its region of the flash.\nChoose the firmware again before you update.";
}

void WindowSequences::Update(uintptr_t crystalIndex) {
  m_app.g_bUpdating = 1;
  m_log.AddLogLine("Ready to update program......");
  m_link.Post(WM_START_UPDATE, crystalIndex);
}

void WindowSequences::Cancel() {
  m_app.g_bUpdating = 0;
  RequestPortOpen(m_port, m_settings);
  m_log.AddLogLine("Stop updating!!!");
}

void WindowSequences::SendCommand(const std::string& word, uintptr_t crystalIndex) {
  m_app.g_strFilePath = word;
  m_link.Post(WM_SEND_COMMAND, 0, crystalIndex, word);
}

}  // namespace qr
