// Commit wait, in TrueTime's words: an instant is surely past once the
// interval's earliest end is later than it, and surely still to come while
// its latest end is earlier.
//
//     const zel::clock::time_point t = zel::clock::now_interval().latest;
//     if (!zel::wait_until_after(t, std::chrono::seconds(1))) ...  // no bound
//     // every host whose clock is bounded now reads a time after t
//
// Each asks the provider for its interval (zel/time_bound.hpp); where it
// gives none (the status is unknown or disrupted), neither holds. As
// earliest never goes back, after(t) stays true once it is.
#pragma once

#include <chrono>
#include <thread>

#include "clock.hpp"

namespace zel {

// t is surely past: UTC now is later than t.
inline bool after(clock::time_point t) {
    const time_interval i = clock::now_interval();
    return i.holds() && i.earliest > t;
}

// t is surely still to come: UTC now is earlier than t.
inline bool before(clock::time_point t) {
    const time_interval i = clock::now_interval();
    return i.holds() && i.latest < t;
}

// Waits until after(t) holds, for at most `timeout`: true once it does,
// false when the time ran out first, also because no interval was given.
// It sleeps for most of the wait and spins only for its last tens of
// microseconds, which a sleep would overshoot.
template <class Rep, class Period>
bool wait_until_after(clock::time_point t, std::chrono::duration<Rep, Period> timeout) {
    using std::chrono::steady_clock;
    const auto give_up = steady_clock::now() + timeout;
    const auto spin = std::chrono::microseconds(100);
    for (;;) {
        const time_interval i = clock::now_interval();
        if (i.holds() && i.earliest > t) return true;
        const auto now = steady_clock::now();
        if (now >= give_up) return false;
        // Without an interval, look again a millisecond later: the tuner
        // reads its source once a second.
        std::chrono::nanoseconds wait = std::chrono::milliseconds(1);
        if (i.holds()) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(t - i.earliest);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(give_up - now);
        if (wait > left) wait = left;
        if (wait > spin) {
            std::this_thread::sleep_for(wait - spin / 2);
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace zel
