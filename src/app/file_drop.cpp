/*
 * Reduces a drop's data to local paths and settles its drop action; null data or data without URLs
 * gives an empty list, so callers need test only for emptiness.
 */
#include "app/file_drop.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace qr {

QStringList LocalFilesOf(const QMimeData* data) {
  QStringList files;
  if (!data || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) files << url.toLocalFile();
  return files;
}

bool AcceptAsCopy(QDropEvent* event) {
  if (!(event->possibleActions() & Qt::CopyAction)) return false;
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return true;
}

}  // namespace qr
