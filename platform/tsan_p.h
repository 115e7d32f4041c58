#ifndef USERDB_TSAN_P_H
#define USERDB_TSAN_P_H

// Debian's Qt locks are futex-based, so ThreadSanitizer cannot see the
// ordering they create. The lock points we own tell it, so that it reports
// only real races.

#include <QtCore/QMutex>
#include <QtCore/QSemaphore>

#if defined(__SANITIZE_THREAD__)
#define USERDB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define USERDB_TSAN 1
#endif
#endif

#if defined(USERDB_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define USERDB_TSAN_ACQUIRE(addr) \
    __tsan_acquire(const_cast<void *>(static_cast<const volatile void *>(addr)))
#define USERDB_TSAN_RELEASE(addr) \
    __tsan_release(const_cast<void *>(static_cast<const volatile void *>(addr)))
#else
#define USERDB_TSAN_ACQUIRE(addr) ((void)0)
#define USERDB_TSAN_RELEASE(addr) ((void)0)
#endif

namespace userdb {

// QMutexLocker that ThreadSanitizer can follow.
class MutexLocker
{
public:
    explicit MutexLocker(QMutex *mutex) : m_mutex(mutex)
    {
        m_mutex->lock();
        USERDB_TSAN_ACQUIRE(m_mutex);
    }
    ~MutexLocker()
    {
        USERDB_TSAN_RELEASE(m_mutex);
        m_mutex->unlock();
    }

private:
    Q_DISABLE_COPY(MutexLocker)
    QMutex *m_mutex;
};

// Holds one permit of a QSemaphore for a scope.
class SemaphoreLocker
{
public:
    explicit SemaphoreLocker(QSemaphore *semaphore) : m_semaphore(semaphore)
    {
        m_semaphore->acquire();
        USERDB_TSAN_ACQUIRE(m_semaphore);
    }
    ~SemaphoreLocker()
    {
        USERDB_TSAN_RELEASE(m_semaphore);
        m_semaphore->release();
    }

private:
    Q_DISABLE_COPY(SemaphoreLocker)
    QSemaphore *m_semaphore;
};

} // namespace userdb

#endif // USERDB_TSAN_P_H
