#pragma once
// The About box (layout 100), opened from the main window's system menu.

#include <QDialog>

class QLabel;

namespace qr {

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  // Label 1030: the program's name and its version.
  QString VersionLabelText() const;

 private:
  static void KeepOnOneLine(QLabel& label, const QString& name);
  void OnInitDialog();

  QLabel* m_version = nullptr;
};

}  // namespace qr
