// What the portable core needs from the operating system, and the system's
// own answer: the type `native::platform`, from the backend that backend.hpp
// chooses.
//
// The measurement, the guards and the synchronizer take their platform as a
// template parameter that defaults to native::platform; the tests put a
// simulated machine in its place. Every member is a direct call: the seam
// costs nothing. A platform has these static members:
//
// The clock source
//   std::int64_t counter()            the high-resolution counter, read after
//                                     every load and store that precedes it
//   std::int64_t counter_frequency()  its nominal rate, counts per second
//   std::uint64_t system_file_time()  the system file time, 100 ns since 1601;
//                                     it moves only at the clock's ticks
//   time_adjustment system_time_adjustment()
//   bool precise_time(precise_instant*)
//                                     the system time at full resolution,
//                                     not cut to ticks; false where the
//                                     system has none
//
// The calling thread's scheduling, in Windows' numbers
//   int thread_priority()             bool set_thread_priority(int)
//   std::uint32_t priority_class()    bool set_priority_class(std::uint32_t)
//   bool process_affinity(std::uintptr_t* mask)
//   std::uintptr_t set_thread_affinity(std::uintptr_t mask)
//                                     the previous mask, or 0 when refused
//   void tell_user(const char*)       a line for the user: tell_user
//                                     (telling.hpp) on the system's platform
//   void pause_for(double seconds)    sleeps about that long where the
//                                     system's sleep is that fine (Linux),
//                                     else returns at once; never longer
//                                     than the timer's slack beyond it
//   clock_error_reading read_clock_error(const clock_error_request&)
//                                     the system clock's error against UTC,
//                                     from the best source there is; the
//                                     tuner's, never the query's
//
// The value types use the system's own clocks directly, through
// native.hpp; the registry takes `native::recursive_lock` from here.
//
// The tuner thread and what wakes it: the type `upkeep`, made by the
// synchronizer and alive for as long as it is, with
//   const char* creation_failure()    the reason its parts could not be
//                                     made, or null
//   bool start(void (*run)(void*), void* context)
//                                     starts the tuner thread running
//                                     run(context); false when it cannot
//   void stop()                       asks the thread to quit and waits until
//                                     it is done, or gone (a forked child,
//                                     a process that is ending)
// and, on the tuner thread only,
//   void arm_check(double delay)      the next check, replacing the last one
//   void arm_round(double delay)      the next round, likewise; the loop
//                                     arms each again after it came
//   tuner_event wait()               the next event, or a time-out after
//                                     tuner_wait_ms without one
//   bool take_time_change()           consumes a pending time change, if any,
//                                     without waiting; a quit stays pending
#pragma once

#include "backend.hpp"
#include "native.hpp"
#include "platform_types.hpp"
#include "telling.hpp"

#include ZEL_NATIVE_PLATFORM

namespace zel {
namespace internal {
namespace native {

// The registry's lock: re-entrant, as a callback may register or remove
// callbacks of the same registry from inside its call. The same serves the
// few locks held around a registry's, of the outer rank.
class recursive_lock {
public:
    explicit recursive_lock(lock_rank rank = lock_rank::registry) noexcept {
        open_lock(m_lock, rank);
    }
    ~recursive_lock() { close_lock(m_lock); }
    recursive_lock(const recursive_lock&) = delete;
    recursive_lock& operator=(const recursive_lock&) = delete;

    void lock() noexcept { enter_lock(m_lock); }
    void unlock() noexcept { leave_lock(m_lock); }

private:
    lock_object m_lock;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
