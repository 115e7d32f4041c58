#include "readers/message_plists_p.h"

#include "platform/plist/plist_p.h"
#include "readers/typedstream_p.h"

#include <algorithm>

namespace userdb {

namespace {

// Larger blobs are no summary or preview a device writes; they are not
// parsed at all.
constexpr int MaxBlobSize = 16 * 1024 * 1024;
// Edits a part can have: the device allows a handful, so more is damage.
constexpr uint32_t MaxVersionsPerPart = 64;
constexpr uint32_t MaxParts = 256;

QString bounded(const QString &text)
{
    return text.trimmed().left(MaxLinkTextLength);
}

// An object of a keyed archive: a UID in place of a value stands for the
// entry of $objects it names. References to references are followed a few
// times only, so a list whose UIDs form a ring ends.
plist_t resolved(plist_t objects, plist_t node)
{
    for (int hops = 0; node && hops < 8; ++hops) {
        const std::optional<uint64_t> uid = uidValue(node);
        if (!uid)
            return node;
        if (*uid >= arraySize(objects))
            return nullptr;
        node = arrayItem(objects, uint32_t(*uid));
    }
    return nullptr;
}

// Object 0 of a keyed archive is the string "$null", which stands for nil.
QString archivedString(plist_t objects, plist_t node)
{
    const std::optional<QString> text = stringValue(resolved(objects, node));
    return text && *text != QLatin1String("$null") ? bounded(*text) : QString();
}

// A URL object keeps its text in NS.relative; some archives hold the string
// itself.
QString archivedUrl(plist_t objects, plist_t node)
{
    plist_t value = resolved(objects, node);
    if (hasType(value, PLIST_STRING))
        return archivedString(objects, value);
    const QString base = archivedString(objects, dictItem(value, "NS.base"));
    const QString relative = archivedString(objects, dictItem(value, "NS.relative"));
    return base.isEmpty() ? relative : QString();
}

} // namespace

MessageSummary readMessageSummary(const QByteArray &blob)
{
    MessageSummary summary;
    if (blob.isEmpty() || blob.size() > MaxBlobSize)
        return summary;
    const PlistPtr root = parsePlist(blob);
    if (!root || !hasType(root.get(), PLIST_DICT))
        return summary;
    plist_t retracted = dictItem(root.get(), "rp");
    summary.retracted = arraySize(retracted) > 0;

    plist_t edits = dictItem(root.get(), "ec");
    auto entries = dictEntries(edits, MaxParts);
    // Parts in their order on the message, not the list's: "10" after "2".
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return a.first.toUInt() < b.first.toUInt();
    });
    for (const auto &entry : entries) {
        const uint32_t versions = std::min(arraySize(entry.second), MaxVersionsPerPart);
        if (versions == 0)
            continue;
        summary.edited = true;
        // The last version is the text the message shows now.
        for (uint32_t i = 0; i + 1 < versions; ++i) {
            const std::optional<QByteArray> body =
                dataValue(dictItem(arrayItem(entry.second, i), "t"));
            const QString text = body ? attributedBodyText(*body) : QString();
            if (!text.isEmpty())
                summary.earlierTexts.append(text);
        }
    }
    return summary;
}

void readLinkPayload(const QByteArray &blob, QString *url, QString *title)
{
    url->clear();
    title->clear();
    if (blob.isEmpty() || blob.size() > MaxBlobSize)
        return;
    const PlistPtr root = parsePlist(blob);
    plist_t objects = dictItem(root.get(), "$objects");
    if (!hasType(objects, PLIST_ARRAY))
        return;
    plist_t top = resolved(objects, dictItem(dictItem(root.get(), "$top"), "root"));
    plist_t metadata = resolved(objects, dictItem(top, "richLinkMetadata"));
    if (!hasType(metadata, PLIST_DICT))
        return;
    *title = archivedString(objects, dictItem(metadata, "title"));
    *url = archivedUrl(objects, dictItem(metadata, "URL"));
    if (url->isEmpty())
        *url = archivedUrl(objects, dictItem(metadata, "originalURL"));
}

} // namespace userdb
