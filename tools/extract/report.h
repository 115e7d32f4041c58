#ifndef USERDB_EXTRACT_REPORT_H
#define USERDB_EXTRACT_REPORT_H

#include "command_line.h"

#include "service/user_database_service.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>

// What userdb-extract tells: messages on standard error as they come, and at
// the end either a summary for people on standard output or, with --json,
// one JSON document there (docs/userdb-extract.md lists its keys), for
// errors before an extraction too. Once the terminal has gone (a closed
// window), what cannot be written goes to the library's log instead.
class Report
{
public:
    explicit Report(const Options &options) : m_options(options) { }

    // A message the user must see: always printed. The first error is also
    // the document's "error".
    void error(const QString &message);
    // A message the user must see that is no error (a cancel on its way):
    // always printed, never the document's "error".
    void say(const QString &message) const;
    // A request to act on the device: always printed.
    void userAction(const QString &message) const;
    // A note, left out with -q.
    void note(const QString &message) const;

    // The document being built; the keys of an extraction are set by the
    // caller.
    QJsonObject &document() { return m_document; }

    // Ends the program's output with exitCode: with --json prints the
    // document, then returns exitCode.
    int finish(int exitCode);

    // The JSON name of a result ("EX_SUCCESS") and the word for people
    // ("succeeded").
    static QString resultName(EX_RET result);
    static QString resultWords(EX_RET result);

    // Text fit for a terminal: control and format characters replaced.
    static QString printable(const QString &text);

    // The JSON name of why a file is not in the output tree ("absentFromBackup")
    // and the line that heads count such files in the summary.
    static QString causeName(UnstoredFile::Cause cause);
    static QString causeHeading(UnstoredFile::Cause cause, int count);

    // The version of the document's layout; a key's meaning never changes
    // without it.
    static constexpr int SchemaVersion = 1;

private:
    const Options &m_options;
    QJsonObject m_document;
    QString m_error;
};

#endif // USERDB_EXTRACT_REPORT_H
