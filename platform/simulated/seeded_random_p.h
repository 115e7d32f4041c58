#ifndef USERDB_SEEDED_RANDOM_P_H
#define USERDB_SEEDED_RANDOM_P_H

#include <QtCore/qglobal.h>

#include <cstring>

namespace userdb {

// splitmix64: a fixed, tiny algorithm, so one seed gives the same stream on
// every platform and standard library (std::shuffle and the std::
// distributions are implementation-defined). Not for secrets.
class SeededRandom
{
public:
    explicit SeededRandom(quint64 seed) : m_state(seed) { }

    quint64 next()
    {
        quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound); bound must be above 0.
    quint64 bounded(quint64 bound)
    {
        const quint64 threshold = (0 - bound) % bound;
        quint64 value;
        do {
            value = next();
        } while (value < threshold);
        return value % bound;
    }

    // Uniform in [low, high].
    qint64 between(qint64 low, qint64 high)
    {
        return low + qint64(bounded(quint64(high - low) + 1));
    }

    void fill(char *data, qint64 size)
    {
        while (size >= 8) {
            const quint64 value = next();
            std::memcpy(data, &value, 8);
            data += 8;
            size -= 8;
        }
        if (size > 0) {
            const quint64 value = next();
            std::memcpy(data, &value, size_t(size));
        }
    }

private:
    quint64 m_state;
};

} // namespace userdb

#endif // USERDB_SEEDED_RANDOM_P_H
