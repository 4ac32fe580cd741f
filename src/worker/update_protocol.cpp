// The update run, driven by the meter's one-byte replies: each reply is acted on by itself,
// whenever it comes, for as long as g_bUpdating is set.

#include "platform/messages.h"
#include "worker/protocol.h"
#include "worker/ui_thread.h"

namespace qr {
namespace {

// Closing the port discards what has not left the line. Loader 1 is 2,049 bytes, 2.1 s at 9600
// bit/s; this leaves room for an adapter's own buffer without hanging on a line that never drains.
constexpr unsigned kLoader1DrainLimitMs = 3000;

// Replies are zeroed from the exchange buffer over this length once acted on.
constexpr size_t kReplyClearLen = 100;

}  // namespace

void CUIThread::StartRun(uintptr_t crystalIndex) {
  std::optional<std::string> settings = BootSettings(crystalIndex);
  if (!settings) {
    // Without a crystal there is no boot rate to listen at; the port stays as it is.
    m_pMainDlg->MessageBox(kNoCrystalText, "Warning", BoxIcon::Warning);
    return;
  }
  m_runStep = RunStep::AwaitingBoot;
  m_runStarted = m_app.m_runsStarted;
  m_loader1Sends = 0;
  m_loader2Sends = 0;
  // A line that will not open ends the run at once: no meter can be heard on it.
  if (!ReopenPort(*settings)) PostStatus(STATUS_PORT, 0);
}

void CUIThread::OnStartUpdate(const Message& msg) { StartRun(msg.wParam); }

void CUIThread::OnComReceiveUpdate() {
  uint8_t bytes[1000];
  size_t n = m_comm.Read(bytes, sizeof bytes, 10);
  if (n > 0) m_app.g_comBuffer.Store(bytes, n);
  // Several bytes read together are lost together: no reply is guessed out of them.
  if (n != 1) return;

  const Reply reply = DecodeReply(bytes[0]);
  switch (ActionAt(m_runStep, reply)) {
    case ReplyAction::Ignore:
      return;
    case ReplyAction::Fail:
      FailRun(reply.kind == ReplyKind::Done ? RunFailure::FinishedEarly : RunFailure::MeterRestarts,
              reply.kind == ReplyKind::Done ? "The meter said it was finished " + StepText() + "."
                                            : "The meter asked for loader 1 again " + StepText() + ": it restarted.");
      return;
    case ReplyAction::Act:
      break;
  }
  m_app.NoteRunHeard();
  switch (reply.kind) {
    case ReplyKind::Loader1:
      if (++m_loader1Sends > kMaxLoaderSends) {
        FailRun(RunFailure::MeterRestarts, "The meter asked for loader 1 " + std::to_string(m_loader1Sends) +
                                               " times: it restarts after loader 1.");
        return;
      }
      m_app.g_bVariantM = reply.value;
      m_dwBytesSent = 0;
      m_app.g_comBuffer.Zero(kReplyClearLen);
      PostStatus(STATUS_TEXT, 0, "1.Loading loader 1...");
      if (!SendLoader1()) {
        FailRun(RunFailure::LoaderUnusable, {});
        return;
      }
      if (!RunGoesOn()) return;
      // The crystal pause does not cover the loader's line time at every rate (2,049 bytes take
      // 1.07 s at 19200 bit/s against 650 ms), and the reopen would cut what is still queued.
      m_comm.WaitUntilSent(kLoader1DrainLimitMs);
      if (!ReopenPort(kRunSettings)) {
        PostStatus(STATUS_PORT, 0);
        break;
      }
      m_runStep = RunStep::Loader1Sent;
      PostStatus(STATUS_PROGRESS, 1);
      break;
    case ReplyKind::Loader2:
      if (++m_loader2Sends > kMaxLoaderSends) {
        FailRun(RunFailure::MeterRestarts, "The meter asked for loader 2 " + std::to_string(m_loader2Sends) +
                                               " times: loader 2 does not start on it.");
        return;
      }
      m_app.g_comBuffer.Zero(kReplyClearLen);
      PostStatus(STATUS_TEXT, 0, "2.Loading loader 2....");
      if (!SendLoader2()) {
        FailRun(RunFailure::LoaderUnusable, {});
        return;
      }
      if (!RunGoesOn()) return;
      m_runStep = RunStep::Loader2Sent;
      PostStatus(STATUS_PROGRESS, 3);
      PostStatus(STATUS_TEXT, 0, "3.Loading update data....");
      break;
    case ReplyKind::ParamBlock:
      m_app.g_comBuffer.Zero(kReplyClearLen);
      SendParamBlock();
      m_runStep = RunStep::ParamsSent;
      break;
    case ReplyKind::Section: {
      m_app.g_comBuffer.Zero(kReplyClearLen);
      const CFlashImage& im = m_image;
      switch (reply.value) {
        case 'A': SendSection(im.m_dwFlashMapLen, im.m_dwCodeStart); break;
        case 'C': SendSection(im.m_dwCodeLen, im.m_dwCodeStart); break;
        case 'F': SendSection(im.m_dwFontLen, im.m_dwFontStart); break;
        case 'B': SendSection(im.m_dwBmpLen, im.m_dwBmpStart); break;
        case 'E': SendSection(im.m_dwLogoLen, im.m_dwLogoStart); break;
        default: break;
      }
      break;
    }
    case ReplyKind::FlashProgress:
      m_runStep = RunStep::Programming;
      if (m_app.g_bFlashLinePending.exchange(0)) PostStatus(STATUS_TEXT, 0, "4.Programing flash....");
      PostStatus(STATUS_PROGRESS, 60 + (reply.value * 40u) / 16);
      m_app.g_comBuffer.Zero(kReplyClearLen);
      break;
    case ReplyKind::Done: {
      m_app.g_bFlashLinePending = 1;
      PostStatus(STATUS_TEXT, 0, "5.Update finished!!!");
      m_app.g_comBuffer.Zero(kReplyClearLen);
      // The meter has its firmware whatever the reopen does: the end is told first, then the line.
      const bool reopened = ReopenPort(kRunSettings);
      m_app.g_bUpdating = 0;
      PostStatus(STATUS_DONE, 0);
      if (!reopened) PostStatus(STATUS_PORT, 0);
      break;
    }
    case ReplyKind::Ignored:
      break;
  }
}

std::string CUIThread::StepText() const {
  switch (m_runStep) {
    case RunStep::AwaitingBoot: return "before its boot request";
    case RunStep::Loader1Sent: return "during loader 1";
    case RunStep::Loader2Sent: return "during loader 2";
    case RunStep::ParamsSent: return "while it took its sections, before programming began";
    case RunStep::Programming: return "while it programmed its flash";
  }
  return {};
}

// As the meter's end does, but failed: what the meter sends next is received text, and the line
// is back at the run rate. The front end names the cause.
void CUIThread::FailRun(RunFailure why, const std::string& text) {
  m_app.g_bUpdating = 0;
  m_app.g_comBuffer.Zero(kReplyClearLen);
  const bool reopened = ReopenPort(kRunSettings);
  PostStatus(STATUS_FAILED, static_cast<uintptr_t>(why), text);
  if (!reopened) PostStatus(STATUS_PORT, 0);
}

}  // namespace qr
