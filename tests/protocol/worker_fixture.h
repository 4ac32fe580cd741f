#pragma once
// The worker with a scripted port, driven one message at a time on the test's own thread. Every
// port event, pause and post lands in one timeline, so a test states the exact order of what the
// worker does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/pause.h"
#include "support/recording_window.h"
#include "support/scripted_port.h"
#include "support/test_data.h"
#include "support/temp_dir.h"
#include "worker/protocol.h"
#include "worker/ui_thread.h"

namespace qr::test {

using Events = std::vector<std::string>;

// Forwards to the recording window and notes each post and box in the timeline.
class TimelineWindow : public IMainWindow {
 public:
  TimelineWindow(RecordingWindow& inner, Events& timeline) : m_inner(inner), m_timeline(timeline) {}

  void PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) override {
    if (message == WM_WORKER_STATUS && wParam == STATUS_TEXT) m_timeline.push_back("text " + text);
    if (message == WM_WORKER_STATUS && wParam == STATUS_PROGRESS)
      m_timeline.push_back("progress " + std::to_string(lParam));
    if (message == WM_WORKER_STATUS && wParam == STATUS_DONE) m_timeline.push_back("done");
    if (message == WM_WORKER_STATUS && wParam == STATUS_FAILED)
      m_timeline.push_back("failed " + std::to_string(lParam) + (text.empty() ? "" : " " + text));
    if (message == WM_RX_TEXT) m_timeline.push_back("rx " + std::to_string(wParam));
    m_inner.PostMessage(message, wParam, lParam, std::move(text));
  }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    m_timeline.push_back("box " + caption + ": " + text.substr(0, text.find('\n')));
    m_inner.MessageBox(text, caption, icon);
  }
  std::string CrystalText() override { return m_inner.CrystalText(); }

 private:
  RecordingWindow& m_inner;
  Events& m_timeline;
};

class WorkerOnScriptedPort : public testing::Test {
 protected:
  explicit WorkerOnScriptedPort(ScriptedPort::Line line = ScriptedPort::Line::Instant) {
    app.g_strAppDir = dir.Path();
    app.m_folders = ProgramFolders::InOneFolder(dir.File("Lib"));
    auto scripted = std::make_unique<ScriptedPort>(line, [this](const std::string& e) { timeline.push_back(e); });
    port = scripted.get();
    worker = std::make_unique<CUIThread>(app, timelineWindow, std::move(scripted));
    // The session's own pause function: the process-wide one stays as it is.
    app.m_pause = [this](unsigned ms) {
      timeline.push_back("pause " + std::to_string(ms));
      port->Advance(ms);
    };
  }

  // A loader or section file: 4-byte big-endian count, the payload, the tag byte.
  std::string WriteSectionFile(const std::string& name, const std::string& payload) {
    return dir.Write("Lib/" + name, SectionFile(payload));
  }

  void Post(uint32_t message, uintptr_t wParam = 0, uintptr_t lParam = 0, std::string text = {}) {
    worker->Dispatch(Message{message, wParam, lParam, std::move(text)});
  }
  // The window's Update: the flag first, then the request.
  void StartUpdate(uintptr_t crystal) {
    app.g_bUpdating = 1;
    Post(WM_START_UPDATE, crystal);
  }
  // Bytes from the meter, read in one go by the next receive notification.
  void Reply(const std::string& bytes) {
    port->Arrive(bytes);
    Post(WM_COM_RECEIVE, worker->Port());
  }
  Events TakeEvents() { return std::exchange(timeline, {}); }

  // Starts a run and plays the meter's requests that bring it to `step` (the boot request, loader
  // 2, the parameter block, a progress byte), with small loaders in the Lib folder where the step
  // needs one and the test wrote none; then forgets the timeline. WritesSinceStep() gives what was
  // written after it.
  void ReachStep(RunStep step, uintptr_t crystal = 4, char bootRequest = 'W') {
    StartUpdate(crystal);
    PlayUpTo(step, bootRequest);
  }
  // The same within a run already started (an erase).
  void PlayUpTo(RunStep step, char bootRequest = 'W') {
    const std::string variant = bootRequest == 'V' ? "M" : "C";
    auto provide = [&](const std::string& name) {
      if (!std::filesystem::exists(dir.File("Lib/" + name))) WriteSectionFile(name, "loader");
    };
    if (step >= RunStep::Loader1Sent) provide("Qr7430" + variant + "/Pgm_" + window.CrystalText() + ".bin");
    if (step >= RunStep::Loader2Sent) provide("Qr7430" + variant + "/Pgm_7430" + variant + ".bin");
    const std::string requests = std::string(1, bootRequest) + "ZS\x01";
    for (size_t i = 0; i < static_cast<size_t>(step); ++i) Reply(requests.substr(i, 1));
    TakeEvents();
    m_stepWrites = port->Writes().size();
    m_stepProgress = window.Progress().size();
  }
  std::vector<std::string> WritesSinceStep() const {
    const std::vector<std::string> all = port->Writes();
    return {all.begin() + static_cast<ptrdiff_t>(std::min(m_stepWrites, all.size())), all.end()};
  }
  std::string SentSinceStep() const {
    std::string sent;
    for (const std::string& w : WritesSinceStep()) sent += w;
    return sent;
  }
  std::vector<uintptr_t> ProgressSinceStep() const {
    const std::vector<uintptr_t> all = window.Progress();
    return {all.begin() + static_cast<ptrdiff_t>(std::min(m_stepProgress, all.size())), all.end()};
  }
  size_t m_stepWrites = 0;
  size_t m_stepProgress = 0;

  TempDir dir;
  SharedState app;
  Events timeline;
  RecordingWindow window{&app};
  TimelineWindow timelineWindow{window, timeline};
  ScriptedPort* port;
  std::unique_ptr<CUIThread> worker;
};

// A crystal text as a test name: "13.5M" becomes "13_5M".
inline std::string CrystalName(const char* crystal) {
  std::string name = crystal;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace qr::test
