#include "export/export_writers_p.h"

#include "platform/fs/host_fs_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>

namespace userdb {

namespace {

const char PageStyle[] = R"(
body { font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  margin: 0 auto; max-width: 46em; padding: 1em; color: #1c1c1e; background: #fff; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
a { color: #0a60d0; }
.meta, .small { color: #6e6e73; font-size: .8em; }
.msg { margin: .6em 0; max-width: 80%; clear: both; }
.msg .bubble { border-radius: 1em; padding: .5em .8em; display: inline-block;
  white-space: normal; overflow-wrap: anywhere; }
.in { float: left; } .in .bubble { background: #e9e9eb; }
.out { float: right; text-align: right; } .out .bubble { background: #0b84ff; color: #fff; }
.out .bubble a { color: #fff; }
.att img { max-width: 100%; max-height: 24em; border-radius: .6em; display: block; margin: .3em 0; }
.missing { color: #b00020; font-style: italic; }
.end { clear: both; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: .3em .5em; border-bottom: 1px solid #e5e5ea; vertical-align: top; }
.note { white-space: normal; overflow-wrap: anywhere; }
)";

constexpr QFileDevice::Permissions PrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser;
// Pieces are gathered up to this size before they go to the file.
constexpr int StreamBuffer = 256 * 1024;

} // namespace

bool writeExportFile(const QString &path, const QByteArray &bytes, QString *error)
{
    // A temporary file beside the target, then one rename: a page is either
    // whole or not there. Unlike QSaveFile no sync to disk per file, which
    // costs milliseconds each and is not needed for pages that the output
    // tree can give again. The temporary is really closed before the move,
    // which Windows needs (a closed QTemporaryFile keeps its handle open).
    HostFs::ReplacementFile file(path);
    if (!file.open() || file.device()->write(bytes) != bytes.size()) {
        *error =
            QStringLiteral("%1: cannot write (%2)")
                .arg(path,
                     file.device()->isOpen() ? file.device()->errorString() : file.errorString());
        return false;
    }
    // Private to the user, as the messages and contacts it holds are.
    if (!file.commit(PrivateFile)) {
        *error =
            QStringLiteral("%1: cannot put the file in place (%2)").arg(path, file.errorString());
        return false;
    }
    return true;
}

ExportStream::ExportStream(const QString &path)
    : m_path(path), m_file(std::make_unique<HostFs::ReplacementFile>(path))
{ }

ExportStream::~ExportStream() = default;

bool ExportStream::open(QString *error)
{
    if (m_file->open())
        return true;
    m_error = QStringLiteral("%1: cannot write (%2)").arg(m_path, m_file->errorString());
    *error = m_error;
    return false;
}

void ExportStream::write(const QByteArray &bytes)
{
    if (!m_error.isEmpty())
        return;
    m_buffer += bytes;
    if (m_buffer.size() >= StreamBuffer)
        flush();
}

void ExportStream::flush()
{
    if (m_error.isEmpty() && !m_buffer.isEmpty()
        && m_file->device()->write(m_buffer) != m_buffer.size())
        m_error =
            QStringLiteral("%1: cannot write (%2)").arg(m_path, m_file->device()->errorString());
    m_buffer.clear();
}

bool ExportStream::commit(QString *error)
{
    flush();
    if (m_error.isEmpty() && !m_file->commit(PrivateFile))
        m_error = QStringLiteral("%1: cannot put the file in place (%2)")
                      .arg(m_path, m_file->errorString());
    if (m_error.isEmpty())
        return true;
    *error = m_error;
    return false;
}

QString htmlText(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (c == QChar(0xfffc) || c.unicode() == 0 || c == QLatin1Char('\r'))
            continue;
        clean += c;
    }
    return clean.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"));
}

QString htmlAttribute(const QString &value)
{
    QString clean = value;
    clean.remove(QChar(0));
    return clean.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString htmlPageStart(const QString &title, const QString &extraStyle)
{
    // The policy keeps the page from fetching anything but local files and
    // from running any script, whatever a message text turns out to hold.
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                          "'none'; img-src file: data:; media-src file:; style-src "
                          "'unsafe-inline'\">\n"
                          "<meta name=\"viewport\" content=\"width=device-width, "
                          "initial-scale=1\">\n<title>%1</title>\n<style>%2%3</style>\n</head>\n"
                          "<body>\n")
        .arg(htmlText(title), QLatin1String(PageStyle), extraStyle);
}

QString htmlScriptPageStart(const QString &title)
{
    // 'self' on a page opened from a file admits the export's own script
    // files and nothing inline, so a message text still cannot run.
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                          "'none'; script-src 'self'; img-src file: data:; style-src "
                          "'unsafe-inline'\">\n"
                          "<meta name=\"viewport\" content=\"width=device-width, "
                          "initial-scale=1\">\n<title>%1</title>\n<style>%2</style>\n</head>\n"
                          "<body>\n")
        .arg(htmlText(title), QLatin1String(PageStyle));
}

QString htmlPageEnd()
{
    return QStringLiteral("</body>\n</html>\n");
}

QString fileLink(const QString &fromDir, const QString &target)
{
    const QString absolute = QFileInfo(target).absoluteFilePath();
    const QString relative = QDir(fromDir).relativeFilePath(absolute);
    if (QDir::isAbsolutePath(relative))
        return QString::fromLatin1(QUrl::fromLocalFile(absolute).toEncoded());
    QStringList parts;
    for (const QString &part : relative.split(QLatin1Char('/')))
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
    return parts.join(QLatin1Char('/'));
}

QString readableTime(const QDateTime &utc)
{
    if (!utc.isValid())
        return QStringLiteral("no date");
    // One zone object for every call, and the fields formatted directly:
    // toLocalTime() and toString() cost more than the rest of a message.
    static const QTimeZone local = QTimeZone::systemTimeZone();
    const QDateTime shifted = utc.addSecs(local.offsetFromUtc(utc));
    const QDate date = shifted.date();
    const QTime time = shifted.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second());
}

} // namespace userdb
