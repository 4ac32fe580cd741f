#pragma once
// The state the window and the worker share. One instance, owned by the application object and
// handed to the worker by reference. Flags are atomic words; texts never cross threads here except
// the folders, which are set before the worker starts and never change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exchange_buffer.h"
#include "platform/pause.h"
#include "platform/program_folders.h"
#include "platform/thread_messages.h"

namespace qr {

struct SharedState {
  ExchangeBuffer g_comBuffer;                     // received bytes for the window, first byte the handshake
  std::atomic<ThreadId> g_dwWorkerThreadId{0};    // 0 while no worker runs: nothing is posted then
  std::atomic<uint32_t> g_bUpdating{0};           // an update or erase run is under way
  std::atomic<uint32_t> g_bBusy{0};               // the worker still holds an image job
  std::atomic<uint32_t> g_bReserveProgram{0};     // "Reserve Program", sent in the parameter block
  std::atomic<uint8_t> g_bVariantM{0};            // 1 when the meter announced variant M
  std::atomic<uint32_t> g_bFlashLinePending{1};   // the worker's: "4.Programing flash...." still to show
  // The image's refused sections (CFlashImage::RefusedSection bits), published by the worker after
  // each image job, before g_bBusy is handed back.
  std::atomic<uint32_t> m_dwRefusedSections{0};
  // The load jobs since the last clear that reported anything (a file refused, unreadable,
  // damaged, empty), published by the worker before g_bBusy is handed back.
  std::atomic<uint32_t> m_dwFailedLoads{0};
  // When the run last acted on a reply of the meter's (steady clock ticks). With the updater's own
  // writes, it is what keeps a run alive under the silence rule: bytes the run does not act on
  // (a restarting meter heard at the wrong rate, noise) are no sign of a working meter.
  std::atomic<std::chrono::steady_clock::rep> m_runHeard{0};
  // Counted up by a front end each time it starts a run. A Cancel and a new Update within one
  // block's pause set the run flag again: a transfer of the earlier run tells its end by this.
  std::atomic<uint32_t> m_runsStarted{0};

  std::string g_strFilePath;  // the window's; what it posts travels as a copy in the message
  std::string g_strAppDir;    // folder of the executable, no trailing slash
  ProgramFolders m_folders;   // the settings file and the folders of the layout and the loaders
  // A front end that places no firmware (the command line's send) has no use for the flash layout,
  // nor for a warning that it is missing.
  bool m_bReadFlashLayout = true;
  // The worker's fixed pauses; empty: the process-wide Pause(). Several sessions in one process
  // (the station) each keep their own, so a test that shortens one session's pauses never
  // shortens another's. Set before the worker starts; never changed while it runs.
  PauseFunction m_pause;

  // The worker's end of an image job (and of its own life): clears g_bBusy and wakes every front
  // end blocked on it, so a waiter sees the job done at once instead of at its next look.
  void ReleaseBusy() {
    g_bBusy.store(0);
    g_bBusy.notify_all();
  }

  // A front end starts a run: counted, then flagged.
  void StartRunFlag() {
    ++m_runsStarted;
    g_bUpdating = 1;
  }

  void NoteRunHeard() { m_runHeard = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::steady_clock::time_point RunHeard() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_runHeard.load()));
  }

  // A file of the data folders, such as "FlashAddrAssign.h" or "Qr7430C/Pgm_7430C.bin".
  std::string LibFile(std::string_view name) const { return m_folders.DataFile(name); }
  // The settings file to read (QR7430.ini).
  std::string SettingsFile() const { return m_folders.SettingsFileToRead(); }
};

// Sets g_strAppDir to the executable's folder and the folders of its files: `libDir` when given
// (--lib), else by FindProgramFolders' rules for this user.
void InitProgramFolders(SharedState& state, const std::string& libDir = {});

}  // namespace qr
