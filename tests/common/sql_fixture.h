#ifndef USERDB_TESTS_SQL_FIXTURE_H
#define USERDB_TESTS_SQL_FIXTURE_H

// Small SQLite helpers for the reader and export tests: build fixture
// databases and count rows with SQL of the test's own, independent of the
// readers. A test that includes this links SQLite itself.

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include "sample_device_fixture.h"

#include <sqlite3.h>

namespace sqlfixture {

// An open database; every statement failure is remembered in error().
class Db
{
public:
    explicit Db(const QString &path, bool readOnly = false)
    {
        const int flags =
            readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr)
            != SQLITE_OK)
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    }
    ~Db() { sqlite3_close(m_db); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    bool exec(const QString &sql)
    {
        char *message = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            m_error = QString::fromUtf8(message) + QStringLiteral(" in: ") + sql.left(200);
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    // Runs one statement with values bound in order (QByteArray as a blob,
    // a null QVariant as NULL).
    bool run(const QString &sql, const QVariantList &values = {})
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr)
            != SQLITE_OK) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return false;
        }
        for (int i = 0; i < values.size(); ++i) {
            const QVariant &v = values.at(i);
            if (v.isNull())
                sqlite3_bind_null(statement, i + 1);
            else if (v.type() == QVariant::ByteArray) {
                const QByteArray b = v.toByteArray();
                sqlite3_bind_blob(statement, i + 1, b.constData(), b.size(), SQLITE_TRANSIENT);
            } else if (v.type() == QVariant::Int || v.type() == QVariant::LongLong)
                sqlite3_bind_int64(statement, i + 1, v.toLongLong());
            else if (v.type() == QVariant::Double)
                sqlite3_bind_double(statement, i + 1, v.toDouble());
            else {
                const QByteArray t = v.toString().toUtf8();
                sqlite3_bind_text(statement, i + 1, t.constData(), t.size(), SQLITE_TRANSIENT);
            }
        }
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

    qint64 count(const QString &sql)
    {
        sqlite3_stmt *statement = nullptr;
        qint64 n = -1;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        else
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(statement);
        return n;
    }

    QVector<QString> texts(const QString &sql)
    {
        QVector<QString> out;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr)
            != SQLITE_OK) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            out.append(t ? QString::fromUtf8(t, sqlite3_column_bytes(statement, 0)) : QString());
        }
        sqlite3_finalize(statement);
        return out;
    }

    sqlite3 *handle() const { return m_db; }
    QString error() const { return m_error; }

private:
    sqlite3 *m_db = nullptr;
    QString m_error;
};

// Returns the bytes of a whole SQLite database with one table named table
// of rows rows, each of 100 bytes of text: what a test delivers where a
// category database is wanted, since one that does not open never counts.
// Empty when it cannot be made.
inline QByteArray databaseBytes(const QString &table = QStringLiteral("t"), int rows = 1)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    {
        Db db(path);
        bool ok = dir.isValid()
            && db.exec(QStringLiteral("CREATE TABLE \"%1\" (text TEXT); BEGIN").arg(table));
        for (int i = 0; ok && i < rows; ++i)
            ok = db.run(QStringLiteral("INSERT INTO \"%1\" VALUES (?)").arg(table),
                        {QString(100, QLatin1Char('a' + i % 26))});
        if (!ok || !db.exec(QStringLiteral("COMMIT")))
            return QByteArray();
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Generates a device of only what a reader test needs into folder and
// returns its Library folder, which holds the databases as the device keeps
// them.
inline QString generatedLibrary(const QString &folder, const QString &version, int contacts,
                                int messages, int attachments, int notes)
{
    userdb::SampleDeviceOptions options;
    options.contacts = contacts;
    options.messages = messages;
    options.attachments = attachments;
    options.notes = notes;
    options.fillerFiles = 0;
    options.fillerBytes = 0;
    options.productVersion = version;
    return fixture::makeImage(folder, options) + QLatin1String("/root/var/mobile/Library");
}

// An attributed body as the message store keeps one, from the generator.
inline QByteArray attributedBody(const QString &text)
{
    return userdb::sampleAttributedBody(text);
}

} // namespace sqlfixture

#endif // USERDB_TESTS_SQL_FIXTURE_H
