#include "app/about_dlg.h"

#include <QApplication>
#include <algorithm>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "app/dialog_units.h"
#include "controls/resource_bitmaps.h"
#include "platform/version_info.h"

namespace qr {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  QFont font = parent ? parent->font() : QApplication::font();
  font.setPointSize(9);
  setFont(font);
  const DialogUnits du(font);
  setWindowTitle(QStringLiteral("关于 Morvane"));
  setFixedSize(du.X(150), du.Y(66));

  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap::fromImage(LoadBitmapResource(IDR_MAINFRAME))
                      .scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // An icon control takes the icon's size.
  icon->setGeometry(QRect(du.Rect(10, 17, 21, 20).topLeft(), QSize(32, 32)));

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.Rect(104, 6, 38, 12));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  // The name with the version after it needs more room than the name alone: the label wraps into
  // the free space below it, which the empty web address line leaves.
  const QString name = QStringLiteral("Velkor7430D刷机工具");
  m_version = new QLabel(name, this);
  m_version->setObjectName(QStringLiteral("1030"));
  m_version->setWordWrap(true);
  m_version->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_version->setGeometry(RoomForTheName(du, name, icon->geometry(), ok->geometry()));

  // The web address line stays empty. The last line keeps its words, with the room they need
  // in the desktop's font.
  auto* platform = new QLabel(QStringLiteral("For Windows 2000,NT and XP"), this);
  platform->setGeometry(du.Rect(47, 45, 100, 8));
  platform->resize(std::max(platform->width(), platform->sizeHint().width()), platform->height());

  OnInitDialog();
  ok->setFocus();
}

// Chinese text may break between any two characters, so a name wider than its label would wrap
// inside itself ("...刷机" / "工具"). The label keeps the dialog's font and takes the room the name
// needs: first towards the icon, then, where that is not enough, the free space below the OK
// button, as wide as the dialog's text lines. Only what follows the name (the version) wraps.
QRect CAboutDlg::RoomForTheName(const DialogUnits& du, const QString& name, const QRect& icon, const QRect& ok) {
  const int needed = QFontMetrics(font()).horizontalAdvance(name) + 1;
  QRect room = du.Rect(47, 7, 55, 36);
  if (needed <= room.width()) return room;
  room.setLeft(std::max(icon.right() + du.X(4), room.right() + 1 - needed));
  if (needed <= room.width()) return room;
  return QRect(QPoint(du.X(47), ok.bottom() + du.Y(2)), QPoint(du.X(142) - 1, du.Y(43) - 1));
}

void CAboutDlg::OnInitDialog() {
  m_version->setText(m_version->text() + QLatin1Char(' ') + QString::fromStdString(GetVersionString()));
}

QString CAboutDlg::VersionLabelText() const { return m_version->text(); }

}  // namespace qr
