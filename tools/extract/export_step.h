#ifndef USERDB_EXTRACT_EXPORT_STEP_H
#define USERDB_EXTRACT_EXPORT_STEP_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>

// The --export step of userdb-extract: writes the readable export of an
// output tree and reports it.
struct ExportStep
{
    bool ok = false;
    QJsonObject summary; // for --json: the folder, the counts, the error
    QString text; // one line for people, for standard output
    QString error; // when not ok: the sentence for standard error
};

struct Options;

// Exports the output tree outDir into options.exportDir as the options ask
// (range, links); notices and a failure go to standard error as they
// happen. deviceName names the device on the index page when known.
ExportStep runExport(const QString &outDir, const Options &options,
                     const QString &deviceName = QString());

#endif // USERDB_EXTRACT_EXPORT_STEP_H
