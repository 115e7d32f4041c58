// The readable export on an extracted output tree: the time to read the
// message store alone (one conversation at a time, as the export reads it,
// so that the process's peak memory is the export's), and of a whole export
// (pages, JSON, CSV, search data, attachments placed, vCard, notes). Prints
// one line of key=value pairs, as bench_extract does.
//
//   bench_export TREE DIR

#include "export/readable_export.h"
#include "readers/messages_reader.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: bench_export TREE DIR\n");
        return 64;
    }
    QElapsedTimer timer;
    timer.start();
    userdb::MessagesReader reader;
    qint64 read = 0;
    if (!reader.readByChat(arguments.at(1),
                           [&read](const userdb::Chat *, QVector<userdb::Message> &m) {
                               read += m.size();
                               return true;
                           })) {
        std::fprintf(stderr, "%s\n", qPrintable(reader.errorString()));
        return 1;
    }
    const double readMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    userdb::ReadableExport exporter;
    if (!exporter.run(arguments.at(1), arguments.at(2))) {
        std::fprintf(stderr, "%s\n", qPrintable(exporter.errorString()));
        return 1;
    }
    const double exportMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("messages=%d attachments=%d missing=%d placed=%d conversations=%d contacts=%d "
                "notes=%d read=%lld read_ms=%.1f export_ms=%.1f\n",
                exporter.messages(), exporter.attachments(), exporter.missingAttachments(),
                exporter.placedAttachments(), exporter.conversations(), exporter.contacts(),
                exporter.notes(), static_cast<long long>(read), readMs, exportMs);
    return 0;
}
