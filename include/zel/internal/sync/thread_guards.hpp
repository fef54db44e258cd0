// Scoped changes of the calling thread's priority, of the process priority
// class and of the calling thread's processor affinity, and the booster that
// raises the priority step by step while a measurement keeps failing.
//
// Every change is undone when the guard's scope ends, also by an exception;
// restore() ends it early and takes effect only once.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>

#include "../failure.hpp"
#include "../platform/platform.hpp"

namespace zel {
namespace internal {

// What the three guards share: a change undone once, by restore() or by the
// guard's destructor. Each guard keeps the value it saved and knows how to
// put it back (put_back); a guard whose constructor throws changed nothing,
// and no destructor runs for it.
template <class Guard>
class scoped_change {
public:
    scoped_change(const scoped_change&) = delete;
    scoped_change& operator=(const scoped_change&) = delete;

    void restore() noexcept {
        if (m_restored) return;
        static_cast<Guard*>(this)->put_back();
        m_restored = true;
    }

protected:
    scoped_change() noexcept : m_restored(false) {}
    ~scoped_change() = default;

private:
    bool m_restored;
};

template <class Platform = native::platform>
class priority_guard : public scoped_change<priority_guard<Platform>> {
public:
    explicit priority_guard(int priority) noexcept : m_old_priority(Platform::thread_priority()) {
        Platform::set_thread_priority(priority);
    }
    ~priority_guard() { this->restore(); }

private:
    friend class scoped_change<priority_guard>;
    void put_back() noexcept { Platform::set_thread_priority(m_old_priority); }

    int m_old_priority;
};

template <class Platform = native::platform>
class priority_class_guard : public scoped_change<priority_class_guard<Platform>> {
public:
    explicit priority_class_guard(std::uint32_t priority_class) noexcept
        : m_old_class(Platform::priority_class()) {
        Platform::set_priority_class(priority_class);
    }
    ~priority_class_guard() { this->restore(); }

private:
    friend class scoped_change<priority_class_guard>;
    void put_back() noexcept { Platform::set_priority_class(m_old_class); }

    std::uint32_t m_old_class;
};

template <class Platform = native::platform>
class affinity_guard : public scoped_change<affinity_guard<Platform>> {
public:
    // Throws when the mask shares no processor with the process; nothing has
    // changed then, and no destructor runs.
    explicit affinity_guard(std::uintptr_t mask) : m_old_mask(Platform::set_thread_affinity(mask)) {
        if (0 == m_old_mask) fail<std::runtime_error>("Failed to set thread affinity mask");
    }
    // Pins the thread where it can, without failing: pinned() says whether.
    affinity_guard(std::uintptr_t mask, const std::nothrow_t&) noexcept
        : m_old_mask(Platform::set_thread_affinity(mask)) {}
    ~affinity_guard() { this->restore(); }

    bool pinned() const noexcept { return m_old_mask != 0; }

private:
    friend class scoped_change<affinity_guard>;
    void put_back() noexcept {
        if (m_old_mask != 0) Platform::set_thread_affinity(m_old_mask);
    }

    std::uintptr_t m_old_mask;
};

// The thread priorities the booster climbs, lowest first.
constexpr int priority_ladder[] = {
    priority_idle,         priority_lowest,  priority_below_normal, priority_normal,
    priority_above_normal, priority_highest, priority_time_critical};

// Raises the thread one rung per boost; the guard part puts back the priority
// the thread had when the booster was made.
template <class Platform = native::platform>
class priority_booster : public priority_guard<Platform> {
public:
    priority_booster() noexcept
        : priority_guard<Platform>(Platform::thread_priority()),
          m_priority(Platform::thread_priority()) {}

    int operator++(int) noexcept {
        const int before = m_priority;
        boost();
        return before;
    }

    void boost() noexcept {
        for (int rung : priority_ladder) {
            if (rung > m_priority) {
                set_priority(rung);
                return;
            }
        }
    }

    // A priority the system adjusted is what the next boost starts from; a
    // refused one leaves m_priority alone, so the same rung is tried again.
    void set_priority(int priority) noexcept {
        if (Platform::set_thread_priority(priority)) {
            m_priority = Platform::thread_priority();
        } else {
            Platform::tell_user("Warning: failed to set thread priority");
        }
    }

    int priority() const noexcept { return m_priority; }

private:
    int m_priority;
};

// The synchronisation work's processors by default: every processor of the
// process except processor 0, which takes most interrupts; processor 0 only
// when it is the process's only one.
template <class Platform = native::platform>
std::uintptr_t default_sync_affinity() noexcept {
    std::uintptr_t process_mask = 0;
    Platform::process_affinity(&process_mask);
    if (process_mask == 1) return 1;
    return process_mask & ~std::uintptr_t{1};
}

// A mask that shares no processor with the process cannot be used.
template <class Platform = native::platform>
void check_sync_affinity(std::uintptr_t mask) {
    std::uintptr_t process_mask = 0;
    if (!Platform::process_affinity(&process_mask) || (process_mask & mask) == 0) {
        fail<std::runtime_error>("Invalid affinity mask specified for synchronization thread");
    }
}

}  // namespace internal
}  // namespace zel
