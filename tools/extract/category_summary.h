#ifndef USERDB_EXTRACT_CATEGORY_SUMMARY_H
#define USERDB_EXTRACT_CATEGORY_SUMMARY_H

#include <QtCore/QDateTime>
#include <QtCore/QString>

// What one category folder of the output tree holds.
struct CategorySummary
{
    QString folder;
    int files = 0;
    qint64 bytes = 0;

    // Counts the files below folder written since since (all of them when
    // since is invalid), so files an earlier run left there do not count.
    static CategorySummary of(const QString &folder, const QDateTime &since = QDateTime());
};

#endif // USERDB_EXTRACT_CATEGORY_SUMMARY_H
