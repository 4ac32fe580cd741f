#pragma once
// Message numbers shared by the window, the worker and the serial port's monitor thread.

#include <cstdint>

namespace qr {

// Window to worker.
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_OPEN_PORT = 1176;
inline constexpr uint32_t WM_CLOSE_PORT = 1177;
inline constexpr uint32_t WM_LOAD_IMAGE = 1180;
inline constexpr uint32_t WM_SAVE_IMAGE = 1181;
inline constexpr uint32_t WM_CLEAR_IMAGE = 1182;
inline constexpr uint32_t WM_SEND_COMMAND = 1183;
inline constexpr uint32_t WM_START_UPDATE = 1184;

// Serial port to worker. 1643 to 1651 are other line events, which the worker ignores.
inline constexpr uint32_t WM_COM_RECEIVE = 1642;
inline constexpr uint32_t WM_COM_FIRST_LINE_EVENT = 1643;
inline constexpr uint32_t WM_COM_LAST_LINE_EVENT = 1651;
// The device hung up (a pulled USB cable): posted once, with the port number in wparam.
inline constexpr uint32_t WM_COM_HANGUP = 1652;

// Worker to window.
inline constexpr uint32_t WM_RX_TEXT = 1178;
inline constexpr uint32_t WM_WORKER_STATUS = 1179;

// Codes of WM_WORKER_STATUS (wparam).
inline constexpr uintptr_t STATUS_PORT = 1;
inline constexpr uintptr_t STATUS_TEXT = 2;
inline constexpr uintptr_t STATUS_PROGRESS = 3;
inline constexpr uintptr_t STATUS_DONE = 4;
inline constexpr uintptr_t STATUS_ERROR = 5;
// The worker ended the run as failed (lparam: why, a RunFailure; text: what the meter did). The
// run flag is already cleared and the line reopened at 115200 bit/s, as after the meter's end.
inline constexpr uintptr_t STATUS_FAILED = 6;

}  // namespace qr
