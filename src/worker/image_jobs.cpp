// The worker's image jobs. The path rides in the message; each job ends by handing g_bBusy back to
// the window, on every path.

#include "worker/ui_thread.h"

namespace qr {

void CUIThread::OnLoadImage(const Message& msg) {
  m_image.LoadImage(msg.text);
  m_app.m_dwRefusedSections = m_image.RefusedSections();
  m_app.ReleaseBusy();
}

void CUIThread::OnSaveImage(const Message& msg) {
  m_image.SaveImage(msg.text);
  m_app.ReleaseBusy();
}

}  // namespace qr
