#include "category_summary.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

CategorySummary CategorySummary::of(const QString &folder)
{
    CategorySummary summary;
    summary.folder = folder;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++summary.files;
        summary.bytes += it.fileInfo().size();
    }
    return summary;
}
