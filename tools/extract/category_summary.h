#ifndef USERDB_EXTRACT_CATEGORY_SUMMARY_H
#define USERDB_EXTRACT_CATEGORY_SUMMARY_H

#include <QtCore/QString>

// What one category folder of the output tree holds.
struct CategorySummary
{
    QString folder;
    int files = 0;
    qint64 bytes = 0;

    static CategorySummary of(const QString &folder);
};

#endif // USERDB_EXTRACT_CATEGORY_SUMMARY_H
