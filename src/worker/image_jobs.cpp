// The worker's image jobs. The path rides in the message; each job ends by handing g_bBusy back to
// the window, on every path.

#include "platform/messages.h"
#include "worker/ui_thread.h"

namespace qr {

void CUIThread::ReportCounter::PostMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam, std::string text) {
  if (message == WM_WORKER_STATUS && wParam == STATUS_ERROR) ++m_reports;
  m_window.PostMessage(message, wParam, lParam, std::move(text));
}

void CUIThread::ReportCounter::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  ++m_reports;
  m_window.MessageBox(text, caption, icon);
}

void CUIThread::OnLoadImage(const Message& msg) {
  const unsigned before = m_imageReports.Reports();
  m_image.LoadImage(msg.text);
  // Whatever the load reported, the file did not load cleanly: the image is not one to send.
  if (m_imageReports.Reports() != before) ++m_app.m_dwFailedLoads;
  m_app.m_dwRefusedSections = m_image.RefusedSections();
  m_app.ReleaseBusy();
}

void CUIThread::OnSaveImage(const Message& msg) {
  m_image.SaveImage(msg.text);
  m_app.ReleaseBusy();
}

}  // namespace qr
