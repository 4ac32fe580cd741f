/*
 * Turns a front end's requests into log lines, shared state and messages posted to the worker
 * through m_link. The run flag in the shared state gates the sequences: firmware choice, save,
 * port request, Update and Erase refuse while it is set, and Cancel clears it. A firmware choice
 * leaves its outcome in m_bFileChosen and m_failedFile, which Update consults before it sets the
 * flag and posts the start.
 */
#include "frontend/window_sequences.h"

#include "image/flash_image.h"
#include "platform/messages.h"
#include "worker/protocol.h"

namespace qr {
namespace {

const char kRunUnderWayText[] = "An update is under way: cancel it before you start another.";

}  // namespace

WindowSequences::WindowSequences(SharedState& app, ILogView& log, std::function<bool()> serve, WorkerLinkTiming timing)
    : m_app(app), m_log(log), m_link(app, std::move(serve), timing) {}

bool WindowSequences::ChooseFirmware(const std::vector<std::string>& files,
                                     const std::function<bool(size_t)>& afterEach) {
  if (RunUnderWay()) return false;
  // Chosen only once every file has had its load: a choice given up half-way leaves a cleared or
  // partial image, which Update must not send.
  m_bFileChosen = false;
  m_failedFile.clear();
  // The clear has to finish before the first load is posted, so that the new files go into an
  // emptied image.
  m_link.PostImageJob(WM_CLEAR_IMAGE);
  if (!m_link.WaitWhileBusy()) return false;
  m_log.AddLogLine("----Include Files:");
  for (const std::string& file : files) {
    // The counter is compared around each load to tell which file raised it. If it goes from 0 to
    // 1 during the second file, that path is kept, and a later failure does not replace it.
    const uint32_t failedBefore = m_app.m_dwFailedLoads;
    m_app.g_strFilePath = file;
    m_log.AddLogLine(file);
    if (!m_link.PostImageJob(WM_LOAD_IMAGE, file) || !m_link.WaitWhileBusy()) return false;
    if (m_failedFile.empty() && m_app.m_dwFailedLoads != failedBefore) m_failedFile = file;
    // `file` refers to an element of the vector's contiguous storage, so the pointer difference is
    // its index: the third file gives 2 + 1 = 3. False after the last file also leaves the choice
    // unmade.
    if (afterEach && !afterEach(static_cast<size_t>(&file - files.data()) + 1)) return false;
  }
  m_bFileChosen = true;
  return true;
}

bool WindowSequences::WaitForImageJobs() { return m_link.WaitWhileBusy(); }

bool WindowSequences::SaveImage(const std::string& path) {
  if (RunUnderWay()) return false;
  m_log.AddLogLine("----Save Files To:");
  m_app.g_strFilePath = path;
  m_log.AddLogLine(path);
  // Only posted, not waited for: true means the save was requested. WaitForImageJobs waits for its
  // end.
  m_link.PostImageJob(WM_SAVE_IMAGE, path);
  return true;
}

bool WindowSequences::RequestPortOpen(uint32_t port, const std::string& settings) {
  if (RunUnderWay()) return false;
  m_port = port;
  m_settings = settings;
  m_link.PostWithoutPause(WM_OPEN_PORT, 0, port, settings);
  return true;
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
    // Refused sections are named in table order: the code and bitmap bits together give "code,
    // bitmap".
    if (!(refused & section.bit)) continue;
    if (!names.empty()) names += ", ";
    names += section.name;
  }
  if (names.empty()) return {};
  return "The firmware holds a section that was refused when it was loaded (" + names +
         "): it does not fit its region of the flash.\nChoose the firmware again before you update.";
}

std::string WindowSequences::UpdateRefusal(uintptr_t crystalIndex) {
  if (RunUnderWay()) return kRunUnderWayText;
  if (!m_bFileChosen) return "Please open file first!";
  // The wait comes before the load results are read, since a job still running could change them.
  // A wait that fails with the busy flag already clear goes on to the checks below.
  if (!m_link.WaitWhileBusy() && m_app.g_bBusy)
    return "The firmware is still being loaded: press Update again once it is loaded.";
  // A load that reported anything leaves an image that is not the firmware chosen: a file
  // refused, unreadable or damaged is missing from it, in part or whole.
  if (!m_failedFile.empty() || m_app.m_dwFailedLoads != 0)
    return "The firmware file\n" + m_failedFile +
           "\ndid not load cleanly (see the box shown when it was loaded), so nothing may be sent.\n"
           "Choose the firmware again before you update.";
  std::string refused = RefusedSectionWarning();
  if (!refused.empty()) return refused;
  if (!BootSettings(crystalIndex)) return kNoCrystalText;
  return {};
}

std::string WindowSequences::Update(uintptr_t crystalIndex, const std::function<void()>& beforeStart) {
  std::string refusal = UpdateRefusal(crystalIndex);
  if (!refusal.empty()) return refusal;
  if (beforeStart) beforeStart();
  // Set before the start is posted, so that the guard holds even while the worker has yet to take
  // the message.
  m_app.StartRunFlag();
  m_log.AddLogLine("Ready to update program......");
  m_link.Post(WM_START_UPDATE, crystalIndex);
  return {};
}

void WindowSequences::Cancel() {
  // The flag must be cleared first: RequestPortOpen refuses while a run is under way, and the port
  // would not be reopened.
  m_app.g_bUpdating = 0;
  RequestPortOpen(m_port, m_settings);
  m_log.AddLogLine("Stop updating!!!");
  // The port request was posted without a pause, so the pause is made here, after the log line.
  m_link.PauseAfterPost();
}

std::string WindowSequences::Erase(uintptr_t crystalIndex, const std::function<void()>& beforeStart) {
  if (RunUnderWay()) return kRunUnderWayText;
  if (!BootSettings(crystalIndex)) return kNoCrystalText;
  if (beforeStart) beforeStart();
  // Set here as well as by the worker, so that the run is under way from this moment on.
  m_app.StartRunFlag();
  SendCommand(kEraseWord, crystalIndex);
  return {};
}

// Neither checks nor sets the run flag; Erase does both before it calls this.
void WindowSequences::SendCommand(const std::string& word, uintptr_t crystalIndex) {
  m_app.g_strFilePath = word;
  m_link.Post(WM_SEND_COMMAND, 0, crystalIndex, word);
}

}  // namespace qr
