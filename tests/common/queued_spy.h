#ifndef USERDB_TESTS_QUEUED_SPY_H
#define USERDB_TESTS_QUEUED_SPY_H

#include <QtCore/QObject>

#include <tuple>
#include <type_traits>
#include <vector>

// Records each emission of a signal in the spy's own thread: queued when the
// signal comes from another thread. QSignalSpy records in the emitting
// thread, which races with a test reading it in its own.
template<typename... Args>
class QueuedSpy : public QObject
{
public:
    using Call = std::tuple<std::decay_t<Args>...>;

    template<typename Sender, typename Signal>
    QueuedSpy(Sender *sender, Signal signal)
    {
        connect(sender, signal, this, [this](Args... args) { calls.push_back(Call(args...)); });
    }
    int count() const { return int(calls.size()); }
    template<std::size_t I>
    auto at(int call) const
    {
        return std::get<I>(calls.at(std::size_t(call)));
    }

    std::vector<Call> calls;
};

#endif // USERDB_TESTS_QUEUED_SPY_H
