#pragma once
// Every fixed pause of the program goes through Pause(), so tests can record pauses instead of
// waiting, or shorten them.

#include <functional>

namespace qr {

using PauseFunction = std::function<void(unsigned ms)>;

// Sleeps for `ms` milliseconds, or calls the installed replacement.
void Pause(unsigned ms);

// Gives up the rest of the time slice, then pauses: what a thread does after handing work over.
void YieldAndPause(unsigned ms);

// Installs a replacement (an empty function restores real sleeping); returns the previous one.
PauseFunction SetPauseFunction(PauseFunction fn);

// Real sleep, whatever is installed.
void SleepMs(unsigned ms);

}  // namespace qr
