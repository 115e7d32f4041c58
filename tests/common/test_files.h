#ifndef USERDB_TESTS_TEST_FILES_H
#define USERDB_TESTS_TEST_FILES_H

// File helpers shared by the tests.

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace fixture {

// Returns the bytes of the file at path, or "<unreadable>" when it cannot be
// read, so that a missing file never compares equal to an empty one.
QByteArray readAll(const QString &path);

// Writes content to path, making its parent folders. Returns false when any
// step fails.
bool writeFile(const QString &path, const QByteArray &content);

// Returns the relative paths of the regular files below dir (hidden ones
// too), sorted.
QStringList filesBelow(const QString &dir);

// Returns every file below root (hidden and special ones too) by relative
// path, each with what readAll() gives for it.
QMap<QString, QByteArray> treeOf(const QString &root);

// Returns treeOf(outDir) without the files directly in outDir (an
// extraction's own records): what the category folders hold.
QMap<QString, QByteArray> outputTreeOf(const QString &outDir);

// Copies every regular file below from to the same place below to, making
// the folders; the copies are writable by their owner, so a test may damage
// them. Returns false when a file cannot be copied.
bool copyTree(const QString &from, const QString &to);

// Returns the SHA-1 of the file at path, or an empty array when it cannot be
// read.
QByteArray sha1Of(const QString &path);

// Returns the name a device backup stores a file under (the library's one
// rule, which tst_backup_format checks against real backups).
QString fileId(const QString &domain, const QString &relativePath);

// Returns the path of relative below the real samples in the shared folder
// beside the project, or an empty string when it is not there. The samples
// are inputs shared by every checkout: a test reads them and never opens one
// of their databases in place, because SQLite leaves -wal and -shm files
// beside a write-ahead-log store even when it opens it read-only.
QString realSample(const QString &relative = QString());

// Copies the real sample file relative into the folder toFolder (made when
// missing), writable by its owner so that a test may change it. Returns the
// copy's path, or an empty string when the sample is absent or cannot be
// copied.
QString realSampleCopy(const QString &relative, const QString &toFolder);

} // namespace fixture

#endif // USERDB_TESTS_TEST_FILES_H
