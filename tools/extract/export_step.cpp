#include "export_step.h"

#include "command_line.h"

#include "export/readable_export.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <cstdio>

ExportStep runExport(const QString &outDir, const Options &options, const QString &deviceName)
{
    const QString dir = QDir::cleanPath(QFileInfo(options.exportDir).absoluteFilePath());
    std::fprintf(stderr, "Exporting %s into %s ...\n", outDir.toLocal8Bit().constData(),
                 dir.toLocal8Bit().constData());
    userdb::ReadableExport exporter;
    exporter.setPortable(!options.exportLinks);
    exporter.setDateRange(options.since, options.until);
    exporter.setDeviceName(deviceName);
    ExportStep step;
    step.ok = exporter.run(outDir, dir);
    for (const QString &notice : exporter.notices())
        std::fprintf(stderr, "%s\n", notice.toLocal8Bit().constData());
    step.summary =
        QJsonObject {{QStringLiteral("folder"), dir},
                     {QStringLiteral("ok"), step.ok},
                     {QStringLiteral("conversations"), exporter.conversations()},
                     {QStringLiteral("messages"), exporter.messages()},
                     {QStringLiteral("attachments"), exporter.attachments()},
                     {QStringLiteral("attachmentsNotInBackup"), exporter.missingAttachments()},
                     {QStringLiteral("attachmentsInExport"), exporter.placedAttachments()},
                     {QStringLiteral("portable"), exporter.isPortable()},
                     {QStringLiteral("contacts"), exporter.contacts()},
                     {QStringLiteral("notes"), exporter.notes()},
                     {QStringLiteral("notices"), QJsonArray::fromStringList(exporter.notices())}};
    if (!step.ok) {
        step.summary.insert(QStringLiteral("error"), exporter.errorString());
        step.error = QStringLiteral("The export failed: %1").arg(exporter.errorString());
        step.text = QStringLiteral("The export failed.\n");
        return step;
    }
    step.text = QStringLiteral("Exported %1 conversations, %2 messages, %3 attachments (%4 not in "
                               "the backup), %5 contacts and %6 notes: open %7\n")
                    .arg(exporter.conversations())
                    .arg(exporter.messages())
                    .arg(exporter.attachments())
                    .arg(exporter.missingAttachments())
                    .arg(exporter.contacts())
                    .arg(exporter.notes())
                    .arg(QDir(dir).filePath(QStringLiteral("index.html")));
    return step;
}
