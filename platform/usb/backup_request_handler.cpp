/*
 * Turns each device message into file work below the root and one status reply. handle() picks the
 * handler by command name, and the Outcome it returns tells the caller's loop whether to read
 * another message or end the session. Downloads and uploads also run a raw byte stream on the same
 * channel before their reply, so both sides must agree on every length sent or read. An upload is
 * spread over callbacks: uploadFiles() feeds a parser, which calls fileBegin(), fileData() and
 * fileEnd(), and these share m_file, m_finalPath and m_writing. File errors travel to the device
 * as codes; only a broken link, a malformed stream, a leftover broken file or a cancel ends the
 * exchange.
 */
#include "platform/usb/backup_request_handler_p.h"

#include "platform/log_p.h"
#include "platform/usb/log_text_p.h"
#include "platform/usb/manifest_delivery_p.h"

#include <QtCore/QStorageInfo>

#include <vector>

namespace userdb {
namespace usb {

namespace {

// Most file bytes put in one data block of a download. The cancel flag is looked at between
// blocks, so this also bounds what is sent after a cancel.
constexpr size_t SendBlock = 32 * 1024;
// Most bytes asked for in one read of an upload: a parser that wants 200,000 bytes is fed at most
// 65,536 at a time.
constexpr size_t ReadPiece = 64 * 1024;

// Big-endian whatever the host's byte order, since it shifts the value rather than copying its
// memory: 0x00012345 becomes the bytes 00 01 23 45.
QByteArray be32(uint32_t v)
{
    QByteArray out(4, '\0');
    out[0] = static_cast<char>((v >> 24) & 0xff);
    out[1] = static_cast<char>((v >> 16) & 0xff);
    out[2] = static_cast<char>((v >> 8) & 0xff);
    out[3] = static_cast<char>(v & 0xff);
    return out;
}

// The length counts the code byte as well as the payload. A full 32,768-byte data block is
// announced as 32,769 (00 00 80 01), and an empty payload as 1.
QByteArray codeBlock(char code, const QByteArray &payload)
{
    return be32(static_cast<uint32_t>(payload.size() + 1)) + QByteArray(1, code) + payload;
}

} // namespace

// Codes without a case of their own, LinkFileFailed among them, get the last text.
// LinkFileMultiStatus has no case either, so downloadFiles() passes its own words with it.
QString linkFileText(int code)
{
    switch (code) {
    case LinkFileOk:
        return QString();
    case LinkFileMissing:
        return QStringLiteral("No such file or directory");
    case LinkFileExists:
        return QStringLiteral("File exists");
    case LinkFileNotDirectory:
        return QStringLiteral("Not a directory");
    case LinkFileIsDirectory:
        return QStringLiteral("Is a directory");
    case LinkFileLink:
        return QStringLiteral("Too many levels of symbolic links");
    case LinkFileIoError:
        return QStringLiteral("Input/output error");
    case LinkFileNoSpace:
        return QStringLiteral("No space left on device");
    default:
        return QStringLiteral("Operation not permitted");
    }
}

// All three pointers are borrowed and must outlive the handler. root may be null, which handle()
// and the file callbacks test for; canceled is read without a test and must point to a flag.
BackupRequestHandler::BackupRequestHandler(DeviceLink *link, SafeRoot *root,
                                           const std::atomic<bool> *canceled)
    : m_link(link), m_root(root), m_canceled(canceled)
{ }

// Called right after a failed send, while lastIo() still describes it. A cancel makes the channel
// fail too, so the flag is checked as well: what the user stopped is neither logged nor reported
// as a lost device.
BackupRequestHandler::Outcome BackupRequestHandler::linkFailure()
{
    if (m_link->lastIo() == IoStatus::Interrupted || m_canceled->load())
        return Outcome::Canceled;
    Log("USBDEV", 2, "Lost the device link: %s", m_link->lastError().toLocal8Bit().constData());
    return Outcome::Failed;
}

// Continue means only that the reply went out, not that the request succeeded: a refused path or a
// full disk is the device's to deal with, and the session goes on. Callers give up extra here and
// do not free it.
BackupRequestHandler::Outcome BackupRequestHandler::reply(int code, const QString &text,
                                                          plist_t extra)
{
    if (!m_link->sendStatusResponse(code, text, extra))
        return linkFailure();
    return Outcome::Continue;
}

// Bypasses the message framing for the file stream of a download. A false return leaves the stream
// broken off midway, so callers must go to linkFailure() and send nothing more.
bool BackupRequestHandler::sendRaw(const QByteArray &bytes)
{
    const IoStatus st =
        m_link->channel()->sendRaw(bytes.constData(), static_cast<size_t>(bytes.size()));
    return st == IoStatus::Ok;
}

// Ignores a missing figure and those outside 0 to 100, zero included, so a message without
// progress leaves the last one standing. The fraction is cut off: 41.9 is kept as 41.
void BackupRequestHandler::noteProgress(plist_t node)
{
    const auto value = realValue(node);
    if (!value || *value <= 0 || *value > 100)
        return;
    const int previous = m_progress;
    m_progress = static_cast<int>(*value);
    if (m_progressObserver && m_progress != previous)
        m_progressObserver->progress(m_progress);
    // Logs about once every ten percent. With 20 logged last, 37 is logged and the mark is rounded
    // down to 30, so the next line comes at 40 or above, not at 47.
    if (m_progress >= m_loggedProgress + 10) {
        m_loggedProgress = m_progress - m_progress % 10;
        Log("USBDEV", 1, "Backup at %d%%", m_progress);
    }
}

void BackupRequestHandler::refused(const QByteArray &path, SafeRoot::PathError why)
{
    // A device that sends nothing but bad paths must not flood the log.
    constexpr int MaxLogged = 20;
    // Refusals 1 to 20 are logged, the 21st logs the closing notice, and later ones pass in
    // silence. The count runs for the handler's whole life, not per request.
    if (++m_refusedPaths > MaxLogged) {
        if (m_refusedPaths == MaxLogged + 1)
            Log("USBDEV", 2, "Further refused paths are not logged");
        return;
    }
    Log("USBDEV", 2, "Refused a path from the device (%s): %s", SafeRoot::describe(why),
        printable(path).constData());
}

BackupRequestHandler::Outcome BackupRequestHandler::handle(const QString &command, plist_t message,
                                                           DeviceResult *result)
{
    if (m_canceled->load())
        return Outcome::Canceled;
    Log("USBDEV", 0, "Device request %s", printable(command).constData());
    // The device's final answer rather than a request: it gets no reply, and this is the one place
    // where *result is set.
    if (command == QLatin1String("DLMessageProcessMessage")) {
        *result = DeviceResult::fromMessage(message);
        return Outcome::Finished;
    }
    if (command == QLatin1String("DLMessageDisconnect"))
        return Outcome::Disconnected;
    // File transfers come before the test for a root because they work without one: each requested
    // file is answered with an error, and an upload is read to its end so that the stream stays in
    // step.
    if (command == QLatin1String("DLMessageDownloadFiles"))
        return downloadFiles(message);
    if (command == QLatin1String("DLMessageUploadFiles"))
        return uploadFiles(message);
    // The handlers below use m_root without testing it, so nothing that needs it may be dispatched
    // above this line.
    if (!m_root)
        return notSupported(command);
    if (command == QLatin1String("DLMessageGetFreeDiskSpace"))
        return freeDiskSpace();
    if (command == QLatin1String("DLContentsOfDirectory"))
        return listDirectory(message);
    if (command == QLatin1String("DLMessageCreateDirectory"))
        return createDirectory(message);
    if (command == QLatin1String("DLMessageMoveFiles")
        || command == QLatin1String("DLMessageMoveItems"))
        return moveItems(message);
    if (command == QLatin1String("DLMessageRemoveFiles")
        || command == QLatin1String("DLMessageRemoveItems"))
        return removeItems(message);
    if (command == QLatin1String("DLMessageCopyItem"))
        return copyItem(message);
    // Includes DLMessagePurgeDiskSpace: nothing here can make room, and the
    // device waits for an answer.
    return notSupported(command);
}

BackupRequestHandler::Outcome BackupRequestHandler::notSupported(const QString &command)
{
    // A purge request is expected, so it is refused without a log line. Either way the session
    // continues after the reply.
    if (command != QLatin1String("DLMessagePurgeDiskSpace"))
        Log("USBDEV", 1, "Answered the device request %s as not supported",
            printable(command).constData());
    return reply(LinkFileFailed, QStringLiteral("Operation not supported"), plist_new_dict());
}

// Streams each file as its name with a length before it, data blocks, then a closing block; a zero
// length ends the list and the status reply follows. A file that fails does not stop the others:
// it gets an error block and an entry in the errors dictionary, keyed by its path.
BackupRequestHandler::Outcome BackupRequestHandler::downloadFiles(plist_t message)
{
    plist_t paths = arrayItem(message, 1);
    noteProgress(arrayItem(message, 3));
    plist_t errors = plist_new_dict();
    // Frees the dictionary on every early return; release() gives it up only when it goes out with
    // the reply.
    PlistPtr errorsOwner(errors);
    const uint32_t count = arraySize(paths);
    for (uint32_t i = 0; i < count; ++i) {
        if (m_canceled->load())
            return Outcome::Canceled;
        // An empty path must not reach the stream: its length would be zero, which is the mark
        // that ends the list.
        const auto path = stringBytes(arrayItem(paths, i));
        if (!path || path->isEmpty())
            continue; // nothing the device could match an answer to
        // An overlong name is kept off the stream altogether and reported only in the final
        // dictionary. The log gets its first 64 bytes.
        if (path->size() > int(UploadParser::MaxNameLength)) {
            refused(path->left(64), SafeRoot::PathError::TooLong);
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "DLFileErrorString",
                                newString(linkFileText(LinkFileFailed)));
            // The code is widened as a signed number first, so a negative one keeps its value in
            // 64-bit two's complement: -1 would go out as 0xffffffffffffffff.
            plist_dict_set_item(entry, "DLFileErrorCode",
                                plist_new_uint(static_cast<uint64_t>(int64_t(LinkFileFailed))));
            plist_dict_set_item(errors, path->constData(), entry);
            continue;
        }
        // Stands as the answer when there is no root to open the file from.
        int code = LinkFileFailed;
        QFile file;
        if (m_root) {
            SafeRoot::PathError why = SafeRoot::PathError::None;
            code = m_root->openForRead(*path, &file, &why);
            if (why != SafeRoot::PathError::None)
                refused(*path, why);
        }
        // The name goes out even when the file could not be opened, so that the error block after
        // it has a file to belong to.
        if (!sendRaw(be32(static_cast<uint32_t>(path->size())) + *path))
            return linkFailure();
        if (code == LinkFileOk) {
            std::vector<char> block(SendBlock);
            for (;;) {
                if (m_canceled->load())
                    return Outcome::Canceled;
                const qint64 n = file.read(block.data(), static_cast<qint64>(block.size()));
                // Data blocks may already have gone out. The changed code leads to the error block
                // below instead of the success one, which tells the device that what it got is not
                // the whole file.
                if (n < 0) {
                    code = LinkFileIoError;
                    break;
                }
                if (n == 0)
                    break;
                if (!sendRaw(codeBlock(0x0c, QByteArray(block.data(), static_cast<int>(n)))))
                    return linkFailure();
            }
        }
        // Tested again because a failed read may have changed the code since the file was opened.
        // An empty file sends no data block and only this closing one.
        if (code == LinkFileOk) {
            if (!sendRaw(codeBlock(0x00, QByteArray())))
                return linkFailure();
            continue;
        }
        const QString text = linkFileText(code);
        if (!sendRaw(codeBlock(0x06, text.toUtf8())))
            return linkFailure();
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "DLFileErrorString", newString(text));
        plist_dict_set_item(entry, "DLFileErrorCode",
                            plist_new_uint(static_cast<uint64_t>(int64_t(code))));
        plist_dict_set_item(errors, path->constData(), entry);
    }
    // Takes the place of the next name's length and so ends the list. It must go out before the
    // status reply, even when no file was asked for.
    if (!sendRaw(be32(0)))
        return linkFailure();
    if (plist_dict_get_size(errors) > 0)
        return reply(LinkFileMultiStatus, QStringLiteral("Multi status"), errorsOwner.release());
    return reply(LinkFileOk, QString(), plist_new_dict());
}

// The first error of a batch wins, as the batch gets a single reply. Zero means none so far;
// uploadFiles() resets it for each batch.
void BackupRequestHandler::recordUploadError(int code)
{
    if (m_uploadError == 0)
        m_uploadError = code;
}

void BackupRequestHandler::fileBegin(const QByteArray &deviceName, const QByteArray &hostName)
{
    m_hostName = hostName;
    // Stays false on every early return below, which makes fileData() drain the file and fileEnd()
    // leave the disk alone. It turns true only once m_file is open and m_finalPath is set.
    m_writing = false;
    // Tested first so that the two names are not made printable for every file when nobody reads
    // this level.
    if (logWanted(0))
        Log("USBDEV", 0, "Receiving %s (device side %s)", printable(hostName).constData(),
            printable(deviceName).constData());
    if (!m_root) {
        recordUploadError(LinkFileFailed);
        return;
    }
    // The syntax alone before the drop, which needs no disk; containment is
    // checked as the file is opened.
    QStringList components;
    SafeRoot::PathError why = m_root->checkSyntax(hostName, &components);
    if (why != SafeRoot::PathError::None) {
        refused(hostName, why);
        recordUploadError(LinkFileFailed);
        return;
    }
    // Drained, not written: the extraction has no use for the file.
    if (m_delivery && m_delivery->dropsUnseen(deviceName, hostName))
        return;
    // Two separate answers: why says that the path itself is not allowed, the code that the disk
    // could not take the file. The first goes through refused() and its log limit.
    const int code = m_root->openForWrite(components, &m_file, &m_finalPath, &why);
    if (why != SafeRoot::PathError::None) {
        refused(hostName, why);
        recordUploadError(LinkFileFailed);
        return;
    }
    if (code != LinkFileOk) {
        Log("USBDEV", 2, "Cannot store %s: %s", printable(hostName).constData(),
            linkFileText(code).toLocal8Bit().constData());
        recordUploadError(code);
        return;
    }
    m_writing = true;
}

void BackupRequestHandler::fileData(const char *data, size_t length)
{
    // Counted before the test for writing, so drained bytes are in the total too.
    m_bytesReceived += length;
    if (!m_writing)
        return; // drained: the stream must stay in step with the device
    // A short write counts as a failure, since the rest of the piece would be missing from the
    // middle of the file.
    if (m_file.write(data, static_cast<qint64>(length)) != static_cast<qint64>(length)) {
        const int code =
            m_file.error() == QFileDevice::ResourceError ? LinkFileNoSpace : LinkFileIoError;
        Log("USBDEV", 2, "Cannot write %s: %s", printable(m_hostName).constData(),
            m_file.errorString().toLocal8Bit().constData());
        // Comes after the error and its text are read from m_file, which this call works on. With
        // m_writing cleared, the rest of the file is drained and fileEnd() will not commit it.
        m_root->abortWrite(&m_file, m_finalPath);
        m_writing = false;
        recordUploadError(code);
    }
}

void BackupRequestHandler::fileEnd(bool ok, const QByteArray &remoteError)
{
    // Counted and logged, but not recorded as an upload error: the failure is the device's own, so
    // the batch can still be answered as successful.
    if (!ok) {
        ++m_filesFailedOnDevice;
        Log("USBDEV", 1, "The device could not send %s: %s", printable(m_hostName).constData(),
            remoteError.isEmpty() ? "the file ended early" : printable(remoteError).constData());
    }
    if (!m_writing)
        return;
    // Cleared before the commit or abort, so that the cleanup at the end of uploadFiles() does not
    // touch this file a second time.
    m_writing = false;
    if (!ok) {
        m_root->abortWrite(&m_file, m_finalPath);
        return;
    }
    const int code = m_root->commitWrite(&m_file, m_finalPath);
    if (code != LinkFileOk) {
        Log("USBDEV", 2, "Cannot store %s: %s", printable(m_hostName).constData(),
            linkFileText(code).toLocal8Bit().constData());
        recordUploadError(code);
        return;
    }
    // Reached only after the commit. The delivery may take the file out of the root at once, so it
    // must not hear of it while it is still incomplete or under a temporary state.
    ++m_filesReceived;
    if (m_delivery)
        m_delivery->fileStored(m_hostName);
}

// Reads one batch of files to its end, then sends one reply for all of it. Problems with single
// files are only recorded by the callbacks, so reading goes on; a reply sent earlier would cut
// into a stream the device is still sending.
BackupRequestHandler::Outcome BackupRequestHandler::uploadFiles(plist_t message)
{
    noteProgress(arrayItem(message, 2));
    m_uploadError = 0;
    UploadParser parser(this);
    std::vector<char> buffer(ReadPiece);
    MessageChannel *channel = m_link->channel();
    Outcome outcome = Outcome::Continue;
    while (!parser.done() && !parser.failed()) {
        if (m_canceled->load()) {
            outcome = Outcome::Canceled;
            break;
        }
        // Never more than the parser wants: over TLS a read waits for all
        // it asks for, and the device sends nothing past the batch's end
        // until it has our reply.
        const size_t want = qMin(parser.wanted(), buffer.size());
        size_t got = 0;
        const IoStatus st =
            channel->receiveRaw(buffer.data(), want, &got, channel->stallTimeoutMs());
        // A failed read ends the batch without a reply. A cancel wakes a waiting read, so the flag
        // decides whether this was a cancel or a broken transfer.
        if (st != IoStatus::Ok) {
            if (st == IoStatus::Interrupted || m_canceled->load()) {
                outcome = Outcome::Canceled;
            } else {
                Log("USBDEV", 2, "The file transfer broke off: %s", describe(st));
                outcome = Outcome::Failed;
            }
            break;
        }
        // The callbacks run inside this call. Bytes past what the parser used go back to the
        // channel: with 100 read and 96 used, the next read starts with the remaining 4.
        const size_t used = parser.feed(buffer.data(), got);
        if (used < got)
            channel->pushBack(buffer.data() + used, got - used);
    }
    // Once the parser has lost its place, nobody can tell where the next message starts, so no
    // reply is tried.
    if (outcome == Outcome::Continue && parser.failed()) {
        Log("USBDEV", 0, "upload parser error %d", static_cast<int>(parser.error()));
        Log("USBDEV", 2, "The device's file stream is malformed; giving up");
        outcome = Outcome::Failed;
    }
    // A file is still open here when the loop stopped inside it. It must be aborted before the
    // check for leftovers below, as that abort may itself be what fails to remove the file.
    if (m_writing) {
        m_root->abortWrite(&m_file, m_finalPath);
        m_writing = false;
    }
    // A broken file under its own name would pass for whole from here on.
    if (m_root && m_root->leftBrokenFile()) {
        Log("USBDEV", 2,
            "A broken-off upload cannot be removed from the staging folder; giving up");
        return Outcome::Failed;
    }
    if (outcome != Outcome::Continue)
        return outcome;
    if (parser.endedInsideFile())
        Log("USBDEV", 1, "The device ended a file batch inside a file");
    if (m_uploadError != 0)
        return reply(m_uploadError, linkFileText(m_uploadError), plist_new_dict());
    return reply(LinkFileOk, QString(), plist_new_dict());
}

BackupRequestHandler::Outcome BackupRequestHandler::freeDiskSpace()
{
    const QStorageInfo storage(m_root->root());
    // An unknown volume and an unknown size both become -1, answered as a failure with 0 bytes
    // free.
    const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
    if (free < 0)
        return reply(LinkFileFailed, QString(), plist_new_uint(0));
    return reply(LinkFileOk, QString(), plist_new_uint(static_cast<uint64_t>(free)));
}

BackupRequestHandler::Outcome BackupRequestHandler::listDirectory(plist_t message)
{
    const auto path = stringBytes(arrayItem(message, 1));
    plist_t dict = plist_new_dict();
    if (!path)
        return reply(LinkFileFailed, linkFileText(LinkFileFailed), dict);
    QString ignored;
    // Only the verdict matters; the resolved path is dropped because list() takes the device's own
    // path. The dictionary goes along with every reply, empty after a refusal.
    const SafeRoot::PathError why = m_root->resolve(*path, &ignored);
    if (why != SafeRoot::PathError::None) {
        refused(*path, why);
        return reply(LinkFileFailed, linkFileText(LinkFileFailed), dict);
    }
    QList<SafeRoot::Entry> entries;
    const int code = m_root->list(*path, &entries);
    for (const SafeRoot::Entry &e : entries) {
        plist_t item = plist_new_dict();
        const char *type = e.type == SafeRoot::Entry::Directory ? "DLFileTypeDirectory"
            : e.type == SafeRoot::Entry::Regular                ? "DLFileTypeRegular"
                                                                : "DLFileTypeUnknown";
        plist_dict_set_item(item, "DLFileType", plist_new_string(type));
        plist_dict_set_item(item, "DLFileSize", plist_new_uint(static_cast<uint64_t>(e.size)));
        // Plist dates count from their own epoch, not from 1970: a Unix time 60 seconds past
        // PlistEpochOffset is sent as 60. A file without a valid time gets 0, the epoch itself.
        const qint64 secs =
            e.modified.isValid() ? e.modified.toSecsSinceEpoch() - PlistEpochOffset : 0;
        plist_dict_set_item(item, "DLFileModificationDate",
                            plist_new_date(static_cast<int32_t>(secs), 0));
        plist_dict_set_item(dict, e.name.toUtf8().constData(), item);
    }
    return reply(code, linkFileText(code), dict);
}

BackupRequestHandler::Outcome BackupRequestHandler::createDirectory(plist_t message)
{
    const auto path = stringBytes(arrayItem(message, 1));
    int code = LinkFileFailed;
    if (path) {
        QString ignored;
        const SafeRoot::PathError why = m_root->resolve(*path, &ignored);
        if (why != SafeRoot::PathError::None)
            refused(*path, why);
        else
            code = m_root->makeDirectory(*path);
    }
    // A path that is missing or not a string keeps the general failure code and is answered like
    // any other.
    return reply(code, linkFileText(code), nullptr);
}

BackupRequestHandler::Outcome BackupRequestHandler::moveItems(plist_t message)
{
    noteProgress(arrayItem(message, 3));
    plist_t moves = arrayItem(message, 1);
    // Keeps the first failure while the remaining moves are still tried: results of ok, missing,
    // exists are answered as missing. An empty dictionary is a success.
    int first = hasType(moves, PLIST_DICT) ? LinkFileOk : LinkFileFailed;
    if (first == LinkFileOk) {
        // Every move, however many: the message is bounded already, and a
        // device holding more files than any cap would find the files past
        // it (its records last of all) never moved, with a reply that says
        // they were.
        for (const auto &[from, value] : dictEntries(moves, plist_dict_get_size(moves))) {
            const auto to = stringBytes(value);
            QStringList ignored;
            // Syntax only, as the source may already have been handed over and be gone from the
            // root. move() reports a path it refuses through why.
            SafeRoot::PathError why = m_root->checkSyntax(from, &ignored);
            if (why == SafeRoot::PathError::None && to)
                why = m_root->checkSyntax(*to, &ignored);
            // The delivery is asked before the root: moving a file it has already taken would fail
            // as missing, though for the device the move is done.
            int code = LinkFileFailed;
            if (!to)
                Log("USBDEV", 2, "Refused a move without a target");
            else if (why == SafeRoot::PathError::None && m_delivery
                     && (m_delivery->handedOver(from) || m_delivery->placesMove(from, *to)))
                code = LinkFileOk;
            else if (why == SafeRoot::PathError::None)
                code = m_root->move(from, *to, &why);
            if (to && why != SafeRoot::PathError::None)
                refused(from + " -> " + *to, why);
            if (first == LinkFileOk)
                first = code;
        }
    }
    return reply(first, linkFileText(first), plist_new_dict());
}

BackupRequestHandler::Outcome BackupRequestHandler::removeItems(plist_t message)
{
    noteProgress(arrayItem(message, 3));
    plist_t paths = arrayItem(message, 1);
    // Keeps the last failure, where moveItems() keeps the first. A later success does not clear
    // it: ok, missing, ok is answered as missing.
    int last = hasType(paths, PLIST_ARRAY) ? LinkFileOk : LinkFileFailed;
    const uint32_t count = arraySize(paths);
    for (uint32_t i = 0; i < count; ++i) {
        const auto path = stringBytes(arrayItem(paths, i));
        int code = LinkFileFailed;
        if (path) {
            QStringList ignored;
            // Same order as for moves: syntax, then the delivery, then the disk, so removing a
            // file already handed over counts as done.
            SafeRoot::PathError why = m_root->checkSyntax(*path, &ignored);
            if (why == SafeRoot::PathError::None && m_delivery && m_delivery->handedOver(*path))
                code = LinkFileOk;
            else if (why == SafeRoot::PathError::None)
                code = m_root->remove(*path, &why);
            if (why != SafeRoot::PathError::None)
                refused(*path, why);
        }
        if (code != LinkFileOk)
            last = code;
    }
    return reply(last, linkFileText(last), plist_new_dict());
}

BackupRequestHandler::Outcome BackupRequestHandler::copyItem(plist_t message)
{
    const auto from = stringBytes(arrayItem(message, 1));
    const auto to = stringBytes(arrayItem(message, 2));
    int code = LinkFileFailed;
    if (from && to) {
        QString ignored;
        // Both ends must pass before anything is copied, and one refusal is logged for the pair. A
        // missing source or target name leaves the general failure code.
        SafeRoot::PathError why = m_root->resolve(*from, &ignored);
        if (why == SafeRoot::PathError::None)
            why = m_root->resolve(*to, &ignored);
        if (why != SafeRoot::PathError::None)
            refused(*from + " -> " + *to, why);
        else
            code = m_root->copy(*from, *to);
    }
    return reply(code, linkFileText(code), plist_new_dict());
}

} // namespace usb
} // namespace userdb
