#ifndef USERDB_EXTRACT_STATUS_LINE_H
#define USERDB_EXTRACT_STATUS_LINE_H

#include "service/extraction_progress.h"

#include <QtCore/QString>

// The one line of progress userdb-extract shows: elapsed time, the device's
// figure, the rate and an estimate of the time left; then each category's
// state (SMS with its attachments received of listed), files and bytes, and
// the current file.
namespace statusline {

// Returns the line for progress after elapsedMs, at most width characters
// wide (0: no limit). The time, the figure, the rate and the time left come
// first at any width; what does not fit after them goes, least useful
// first: the file's head (it is shortened from the left), the file, the
// counts, the categories' long names, the categories.
QString compose(const ExtractionProgress &progress, qint64 elapsedMs, int width);

// Returns a byte count for people: "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
QString bytes(qint64 count);
// Returns a duration as "m:ss" (or "h:mm:ss").
QString clock(qint64 ms);

} // namespace statusline

#endif // USERDB_EXTRACT_STATUS_LINE_H
