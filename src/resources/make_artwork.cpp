// Draws the program's artwork: icon 128 (the meter), logo 130, lamps 133 (grey) and 134 (green),
// and the meter icon at the sizes of the desktop's hicolor icon theme. Run by the build; every
// picture is made here, from code, so nothing binary is kept in the tree.
//
//   qr7430-artwork OUTDIR              the window's pictures, OUTDIR/<id>.png
//   qr7430-artwork --hicolor OUTDIR    OUTDIR/<N>x<N>/apps/qr7430-updater.png

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The meter: a hand-held body with a screen that shows a signal bar graph, a dish above it.
QImage DrawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);

  // Dish: a bowl opening to the upper right, its arm and the feed.
  p.setPen(QPen(QColor(60, 70, 84), 10, Qt::SolidLine, Qt::RoundCap));
  QPainterPath bowl;
  bowl.moveTo(112, 22);
  bowl.quadTo(118, 102, 214, 96);
  bowl.closeSubpath();
  QLinearGradient dishShade(112, 22, 214, 96);
  dishShade.setColorAt(0, QColor(236, 240, 246));
  dishShade.setColorAt(1, QColor(170, 184, 204));
  p.setBrush(dishShade);
  p.drawPath(bowl);
  p.drawLine(163, 59, 196, 28);
  p.setBrush(QColor(232, 120, 36));
  p.drawEllipse(QPointF(198, 26), 10, 10);

  // Body.
  QLinearGradient body(0, 96, 0, 250);
  body.setColorAt(0, QColor(64, 104, 160));
  body.setColorAt(1, QColor(28, 52, 92));
  p.setPen(QPen(QColor(18, 30, 52), 6));
  p.setBrush(body);
  p.drawRoundedRect(QRectF(40, 100, 150, 148), 22, 22);

  // Screen with the bar graph of a found satellite.
  p.setPen(QPen(QColor(12, 20, 30), 4));
  p.setBrush(QColor(20, 44, 30));
  p.drawRoundedRect(QRectF(58, 116, 114, 70), 8, 8);
  p.setPen(Qt::NoPen);
  const int heights[] = {12, 22, 32, 42, 52};
  for (int i = 0; i < 5; ++i) {
    p.setBrush(i < 4 ? QColor(96, 232, 120) : QColor(46, 110, 60));
    p.drawRect(QRectF(70 + i * 20, 178 - heights[i], 14, heights[i]));
  }

  // Keys.
  p.setBrush(QColor(224, 230, 238));
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(80 + i * 35, 218), 11, 11);
  return image;
}

// The product logo beside the settings: the dish, the name and the chip family on white.
QImage DrawLogo() {
  QImage image(110, 50, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QLinearGradient band(0, 0, 110, 0);
  band.setColorAt(0, QColor(40, 84, 150));
  band.setColorAt(1, QColor(80, 160, 190));
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawRoundedRect(QRectF(1, 1, 108, 48), 7, 7);

  const QImage icon = DrawIcon(40);
  p.drawImage(QPointF(4, 5), icon);

  p.setPen(Qt::white);
  QFont name(QStringLiteral("Sans Serif"));
  name.setPixelSize(17);
  name.setBold(true);
  p.setFont(name);
  p.drawText(QRectF(46, 4, 64, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Ostral"));
  QFont family(QStringLiteral("Sans Serif"));
  family.setPixelSize(11);
  p.setFont(family);
  p.setPen(QColor(226, 240, 255));
  p.drawText(QRectF(46, 25, 64, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("QR7430"));
  return image;
}

// A round lamp in a 16 x 16 picture; white around it is the transparent colour. Drawn without
// smoothing at its rim, so that no pixel there is nearly white.
QImage DrawLamp(QColor light, QColor dark) {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  QRadialGradient shade(QPointF(6, 5.5), 9);
  shade.setColorAt(0, light.lighter(135));
  shade.setColorAt(0.45, light);
  shade.setColorAt(1, dark);
  p.setPen(QPen(dark.darker(160), 1));
  p.setBrush(shade);
  p.drawEllipse(QRect(1, 1, 13, 13));
  return image;
}

bool SaveAs(const QImage& image, const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  if (image.save(path)) return true;
  std::fprintf(stderr, "qr7430-artwork: cannot write %s\n", qPrintable(path));
  return false;
}

bool Save(const QImage& image, const QString& dir, int id) { return SaveAs(image, dir + QStringLiteral("/%1.png").arg(id)); }

// The sizes desktops ask the hicolor theme for, from menus (16 to 48) to launchers (64 to 256).
constexpr int kHicolorSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

bool SaveHicolorIcons(const QString& dir) {
  for (int size : kHicolorSizes) {
    const QString path = dir + QStringLiteral("/%1x%1/apps/qr7430-updater.png").arg(size);
    if (!SaveAs(DrawIcon(size), path)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hicolor = argc == 3 && !std::strcmp(argv[1], "--hicolor");
  if (argc != 2 && !hicolor) {
    std::fprintf(stderr, "Usage: qr7430-artwork [--hicolor] OUTDIR\n");
    return 2;
  }
  // Text needs a font database, not a screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString dir = QString::fromLocal8Bit(argv[argc - 1]);
  QDir().mkpath(dir);
  if (hicolor) return SaveHicolorIcons(dir) ? 0 : 1;
  bool ok = Save(DrawIcon(256), dir, 128) && Save(DrawLogo(), dir, 130) &&
            Save(DrawLamp(QColor(168, 172, 178), QColor(92, 96, 104)), dir, 133) &&
            Save(DrawLamp(QColor(64, 220, 80), QColor(16, 120, 32)), dir, 134);
  return ok ? 0 : 1;
}
