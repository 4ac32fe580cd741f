#pragma once
// The window's file dialogs and message boxes behind one seam, so tests can answer them.

#include <QString>
#include <QStringList>

#include "platform/main_window.h"

class QWidget;

namespace qr {

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A modal box with an OK button, owned by `owner`; returns once it was closed.
  virtual void ShowBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) = 0;
  // The open-file dialog with several files selectable, opened in `folder` (empty: the working
  // folder); empty when cancelled.
  virtual QStringList OpenFiles(QWidget* owner, const QString& filter, const QString& folder) = 0;
  // The save-file dialog, which asks before an existing file is overwritten; empty when cancelled.
  virtual QString SaveFile(QWidget* owner, const QString& defaultName, const QString& filter) = 0;
  // A modal question with Yes and No, No the default; true for Yes.
  virtual bool Ask(QWidget* owner, const QString& text, const QString& caption) = 0;
};

// The real dialogs: Qt's own file dialog (the same on every desktop) and message boxes.
class QtDialogs : public IDialogs {
 public:
  void ShowBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) override;
  QStringList OpenFiles(QWidget* owner, const QString& filter, const QString& folder) override;
  QString SaveFile(QWidget* owner, const QString& defaultName, const QString& filter) override;
  bool Ask(QWidget* owner, const QString& text, const QString& caption) override;
};

// A filter list as the layouts give it, "Text (*.a;*.b)|*.a;*.b|All (*.*)|*.*||", in Qt's form:
// "Text (*.a *.b);;All (*)".
QString QtFilter(const QString& filterList);

}  // namespace qr
