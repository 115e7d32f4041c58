/*
 * Adds up the number and size of the files in a folder tree, leaving out symbolic links and files
 * older than a given time.
 */
#include "category_summary.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

CategorySummary CategorySummary::of(const QString &folder, const QDateTime &since)
{
    // Some file systems keep times in steps of two seconds.
    const QDateTime from = since.isValid() ? since.addSecs(-2) : QDateTime();
    CategorySummary summary;
    summary.folder = folder;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // With since at 12:00:01, from is 11:59:59, so a file whose time was rounded down to
        // 12:00:00 still counts.
        if (from.isValid() && it.fileInfo().lastModified() < from)
            continue;
        ++summary.files;
        summary.bytes += it.fileInfo().size();
    }
    return summary;
}
