// The update run, driven by the meter's one-byte replies, and the device commands.

#include "worker/ui_thread.h"

namespace qr {

void CUIThread::OnStartUpdate(const Message&) {}

void CUIThread::OnSendCommand(const Message&) {}

void CUIThread::OnComReceiveUpdate() {}

}  // namespace qr
