#include "report.h"

#include "platform/log.h"
#include "platform/version.h"

#include <QtCore/QJsonDocument>

#include <cstdio>

namespace {

void toStderr(const QString &line)
{
    const QByteArray text = line.toLocal8Bit();
    const bool written =
        std::fprintf(stderr, "%s\n", text.constData()) >= 0 && std::fflush(stderr) == 0;
    if (!written) {
        std::clearerr(stderr);
        Log("EXTRACT", 2, "Not shown (standard error is gone): %s", text.constData());
    }
}

} // namespace

void Report::error(const QString &message)
{
    // The first error is kept for the JSON, as later ones tend to be details or advice that follow
    // from it.
    if (m_error.isEmpty())
        m_error = message;
    toStderr(message);
}

void Report::say(const QString &message) const
{
    toStderr(message);
}

void Report::userAction(const QString &message) const
{
    toStderr(message);
}

void Report::note(const QString &message) const
{
    if (m_options.verbosity != Options::Verbosity::Quiet)
        toStderr(message);
}

int Report::finish(int exitCode)
{
    if (!m_options.json)
        return exitCode;
    // Works on a copy, so the collected document stays as the callers left it.
    QJsonObject root = m_document;
    root.insert(QStringLiteral("schemaVersion"), SchemaVersion);
    root.insert(QStringLiteral("version"), userdb::libraryVersion());
    root.insert(QStringLiteral("exitCode"), exitCode);
    // A run that ended before summarize() has no result; null keeps the key present for readers.
    if (!root.contains(QStringLiteral("result")))
        root.insert(QStringLiteral("result"), QJsonValue::Null);
    root.insert(QStringLiteral("error"),
                m_error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_error));
    std::printf("%s", QJsonDocument(root).toJson(QJsonDocument::Indented).constData());
    std::fflush(stdout);
    return exitCode;
}

QString Report::resultName(EX_RET result)
{
    switch (result) {
    case EX_SUCCESS:
        return QStringLiteral("EX_SUCCESS");
    case EX_FAILED:
        return QStringLiteral("EX_FAILED");
    case EX_CANCELED:
        return QStringLiteral("EX_CANCELED");
    case EX_NEED_PASSWORD:
        return QStringLiteral("EX_NEED_PASSWORD");
    }
    return QStringLiteral("EX_UNKNOWN");
}

QString Report::resultWords(EX_RET result)
{
    switch (result) {
    case EX_SUCCESS:
        return QStringLiteral("succeeded");
    case EX_FAILED:
        return QStringLiteral("failed");
    case EX_CANCELED:
        return QStringLiteral("canceled");
    case EX_NEED_PASSWORD:
        return QStringLiteral("needs the backup password");
    }
    return QStringLiteral("ended with an unknown result");
}

QString Report::printable(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        // Line breaks, tabs and escape are control characters too, so the text stays on one line
        // and cannot steer the terminal. Each is replaced by one character, which keeps the
        // length.
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            clean += QChar(0xFFFD);
        else
            clean += c;
    }
    return clean;
}

QString Report::causeName(UnstoredFile::Cause cause)
{
    switch (cause) {
    case UnstoredFile::Cause::Output:
        return QStringLiteral("output");
    case UnstoredFile::Cause::AbsentFromBackup:
        return QStringLiteral("absentFromBackup");
    case UnstoredFile::Cause::NotDecrypted:
        return QStringLiteral("notDecrypted");
    case UnstoredFile::Cause::DamagedInBackup:
        return QStringLiteral("damagedInBackup");
    case UnstoredFile::Cause::DamagedDatabase:
        return QStringLiteral("damagedDatabase");
    }
    return QStringLiteral("output");
}

QString Report::causeHeading(UnstoredFile::Cause cause, int count)
{
    const bool one = count == 1;
    const QString files =
        one ? QStringLiteral("1 device file") : QStringLiteral("%1 device files").arg(count);
    switch (cause) {
    case UnstoredFile::Cause::Output:
        break;
    case UnstoredFile::Cause::AbsentFromBackup:
        return QStringLiteral("%1 that the backup folder's Manifest.db lists %2 absent from the "
                              "backup folder:")
            .arg(files, one ? QStringLiteral("is") : QStringLiteral("are"));
    case UnstoredFile::Cause::NotDecrypted:
        return QStringLiteral("%1 could not be decrypted:").arg(files);
    case UnstoredFile::Cause::DamagedInBackup:
        return QStringLiteral("%1 %2 damaged in the backup folder:")
            .arg(files, one ? QStringLiteral("is") : QStringLiteral("are"));
    case UnstoredFile::Cause::DamagedDatabase:
        return QStringLiteral("%1 %2 damaged, not a readable database (kept in the output folder "
                              "as it came):")
            .arg(one ? QStringLiteral("1 database") : QStringLiteral("%1 databases").arg(count),
                 one ? QStringLiteral("is") : QStringLiteral("are"));
    }
    return QStringLiteral("%1 could not be stored in the output folder (run with -v for why):")
        .arg(files);
}
