/*
 * Loads a bitmap as the PNG named by its number.
 */
#include "controls/resource_bitmaps.h"

#include <QString>

namespace qr {

QImage LoadBitmapResource(int id) { return QImage(QStringLiteral(":/qr7430/%1.png").arg(id)); }

}  // namespace qr
