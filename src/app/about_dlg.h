#pragma once
// The About box (layout 100), opened from the main window's system menu.

#include <QDialog>

class QLabel;
class QRect;

namespace qr {

class DialogUnits;

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  // Label 1030: the program's name and its version.
  QString VersionLabelText() const;

 private:
  QRect RoomForTheName(const DialogUnits& du, const QString& name, const QRect& icon, const QRect& ok);
  void OnInitDialog();

  QLabel* m_version = nullptr;
};

}  // namespace qr
