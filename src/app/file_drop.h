#pragma once
// Files dropped on the window: only files of this machine (file:// URLs) are firmware it can load.

#include <QStringList>

class QDropEvent;
class QMimeData;

namespace qr {

// The local files among the dropped URLs, in their order; others (http://, a remote share's URL)
// are left out.
QStringList LocalFilesOf(const QMimeData* data);

// Takes a drag or drop as a copy, when the source offers one; false otherwise. Never as a move:
// the file manager would then delete the firmware file it gave.
bool AcceptAsCopy(QDropEvent* event);

}  // namespace qr
