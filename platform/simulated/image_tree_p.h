#ifndef USERDB_IMAGE_TREE_P_H
#define USERDB_IMAGE_TREE_P_H

#include <QtCore/QString>

#include <vector>

namespace userdb {

// Walks a device image's file system (its root/ folder) below one device
// directory, depth first, in device-path order or its reverse, holding only
// the listings of the directories on the current path.
//
// Symbolic links and special files are passed over, and a start directory
// reached through a link yields nothing: what the device sends is always a
// file inside root/.
class ImageTreeWalker
{
public:
    enum class Order { Ascending, Descending };

    struct Entry
    {
        QString devicePath; // absolute, "/" separated
        QString hostPath;
        bool isDirectory = false;
    };

    // deviceDir is absolute ("/" for the whole device). With withDirectories
    // the directories are reported too, each before its contents.
    ImageTreeWalker(const QString &rootDir, const QString &deviceDir, Order order,
                    bool withDirectories);

    // The next entry; false at the end.
    bool next(Entry *entry);

private:
    struct Child
    {
        QString name;
        bool isDirectory;
        QString sortKey;
    };
    struct Level
    {
        QString devicePath;
        QString hostPath;
        std::vector<Child> children;
        size_t index = 0;
    };

    void enter(const QString &devicePath, const QString &hostPath);

    const Order m_order;
    const bool m_withDirectories;
    std::vector<Level> m_stack;
    bool m_pendingStart = false;
    Entry m_start;
};

} // namespace userdb

#endif // USERDB_IMAGE_TREE_P_H
