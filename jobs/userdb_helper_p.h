#ifndef USERDB_USERDB_HELPER_P_H
#define USERDB_USERDB_HELPER_P_H

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

class UserDbBackupThread;

class UserDbHelperPrivate
{
public:
    QMap<QString, UserDbBackupThread *> m_threads; // owned; guarded by m_mutex
    QMutex m_mutex;
};

#endif // USERDB_USERDB_HELPER_P_H
