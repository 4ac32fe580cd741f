#include "app/dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QRegularExpression>

namespace qr {
namespace {

// A box of more lines than this shows its first line over a list that scrolls.
constexpr int kBoxLines = 12;
// Characters in a row without a place to break, past which one is made.
constexpr int kLongestUnbroken = 32;

// Qt wraps a box's text only where a line may break: a deep path has no such place and ran off
// the box's edge, taking the reason after it along. A zero-width space after each '/' (and in any
// longer run without a break) lets it wrap there; what the box shows is unchanged.
QString Breakable(const QString& text) {
  const QChar zeroWidthSpace(0x200B);
  QString out;
  int unbroken = 0;
  for (const QChar c : text) {
    out += c;
    unbroken = c.isSpace() ? 0 : unbroken + 1;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || unbroken >= kLongestUnbroken) {
      out += zeroWidthSpace;
      unbroken = 0;
    }
  }
  return out;
}

}  // namespace

void QtDialogs::ShowBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  const bool listed = lines.size() > kBoxLines;
  QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Warning, caption,
                  Breakable(listed ? lines[0] : text), QMessageBox::Ok, owner);
  if (listed) {
    // The files of a choice that were refused, say: one a line, as many as there are.
    auto* list = new QListWidget(&box);
    list->setObjectName(QStringLiteral("boxList"));
    list->addItems(lines.mid(1));
    list->setMinimumSize(480, 200);
    // Between the text and the buttons.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttons = box.findChild<QDialogButtonBox*>();
    if (grid && buttons) {
      grid->removeWidget(buttons);
      const int row = grid->rowCount();
      grid->addWidget(list, row, 0, 1, grid->columnCount());
      grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
    }
  }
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
  QMessageBox box(QMessageBox::Question, caption, Breakable(text), QMessageBox::Yes | QMessageBox::No, owner);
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
