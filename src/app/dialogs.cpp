#include "app/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace qr {

void QtDialogs::ShowBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) {
  QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Warning, caption, text,
                  QMessageBox::Ok, owner);
  box.exec();
}

QStringList QtDialogs::OpenFiles(QWidget* owner, const QString& filter, const QString& folder) {
  return QFileDialog::getOpenFileNames(owner, QString(), folder, QtFilter(filter), nullptr,
                                       QFileDialog::DontUseNativeDialog);
}

QString QtDialogs::SaveFile(QWidget* owner, const QString& defaultName, const QString& filter) {
  // Qt's dialog asks before an existing file is overwritten, and has no read-only box.
  return QFileDialog::getSaveFileName(owner, QString(), defaultName, QtFilter(filter), nullptr,
                                      QFileDialog::DontUseNativeDialog);
}

bool QtDialogs::Ask(QWidget* owner, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

QString QtFilter(const QString& filterList) {
  const QStringList parts = filterList.split(QLatin1Char('|'), Qt::SkipEmptyParts);
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i];
    description.remove(QRegularExpression(QStringLiteral("\\s*\\([^()]*\\)\\s*$")));
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    patterns.replace(QStringLiteral("*.*"), QStringLiteral("*"));
    filters << description + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters.join(QStringLiteral(";;"));
}

}  // namespace qr
