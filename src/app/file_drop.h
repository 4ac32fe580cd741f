#pragma once
// Files dropped on the window: only files of this machine (file:// URLs) are firmware it can load.

#include <QStringList>

class QMimeData;

namespace qr {

// The local files among the dropped URLs, in their order; others (http://, a remote share's URL)
// are left out.
QStringList LocalFilesOf(const QMimeData* data);

}  // namespace qr
