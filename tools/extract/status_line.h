#ifndef USERDB_EXTRACT_STATUS_LINE_H
#define USERDB_EXTRACT_STATUS_LINE_H

#include "service/extraction_progress.h"

#include <QtCore/QString>

// The one line of progress userdb-extract shows: elapsed time, files, bytes
// and rate, the device's figure with an estimate of the time left, each
// category's state (SMS with its attachments received of listed), and the
// current file.
namespace statusline {

// Returns the line for progress after elapsedMs, at most width characters
// wide (0: no limit). What does not fit goes, least useful first: the
// file's head (it is shortened from the left), then the file, the rate and
// the estimate.
QString compose(const ExtractionProgress &progress, qint64 elapsedMs, int width);

// Returns a byte count for people: "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
QString bytes(qint64 count);
// Returns a duration as "m:ss" (or "h:mm:ss").
QString clock(qint64 ms);

} // namespace statusline

#endif // USERDB_EXTRACT_STATUS_LINE_H
