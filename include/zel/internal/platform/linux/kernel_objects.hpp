// Kernel objects behind HANDLEs, and waiting for them.
//
// One process-wide lock and condition variable serve every object, every wait
// and every message queue: there are only a handful of objects, and a single
// lock makes a wait on several objects (and on a queue) atomic without any
// further protocol. Every change that may end a wait is announced on it.
//
// After fork only the forking thread goes on in the child. So that no lock
// is left held by a thread that is not there, each part of the layer that
// has a lock takes it before fork and releases it after, in both processes,
// with pthread_atfork handlers registered when the part is first used (and
// never while a lock of the layer is held: fork runs the handlers under the
// lock that registration takes). The locks in their order: the time-change
// watcher's control mutex, then this hub's lock; the console's lock and the
// debug-output registry's lock are never held with another. Prepare
// handlers run in the reverse order of registration, so the watcher
// registers after the hub.
#pragma once

#include "last_error.hpp"
#include "thread_identity.hpp"
#include "types.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zel {
namespace internal {
namespace platform {

// libstdc++'s steady_clock is CLOCK_MONOTONIC, and its condition variable
// waits on that clock too, so setting the system time moves no due time.
using monotonic_clock = std::chrono::steady_clock;
using monotonic_time = monotonic_clock::time_point;

struct object_hub {
    std::mutex lock;
    std::condition_variable changed;
};

// `from` plus `ns`, saturating: a due time centuries away must not wrap
// around into the past. Times before `from` count as `from`.
inline monotonic_time monotonic_after(monotonic_time from, std::int64_t ns) {
    if (ns <= 0) return from;
    const std::int64_t room = (monotonic_time::max() - from).count();
    if (ns >= room) return monotonic_time::max();
    return from + std::chrono::nanoseconds(ns);
}

// Something a HANDLE refers to. All members run under hub().lock.
class kernel_object {
public:
    virtual ~kernel_object() = default;

    // May bring lazily kept state (timers) up to `now`.
    virtual bool signalled(monotonic_time now) = 0;
    // Called when a wait returns because of this object: auto-reset objects reset here.
    virtual void satisfy() {}
    // When the object will become signalled by itself, if it will.
    virtual bool next_signal(monotonic_time* when) const {
        (void)when;
        return false;
    }
    // In a forked child, where only `forking_thread` still runs.
    virtual void after_fork_in_child(DWORD forking_thread) { (void)forking_thread; }
};

using object_ref = std::shared_ptr<kernel_object>;

struct handle_table {
    std::unordered_map<std::uintptr_t, object_ref> objects;
    // Values step by 4 as on Windows and are never reused, so a stale handle
    // never reaches a newer object.
    std::uintptr_t last = 0x100;
};

// Guarded by hub().lock.
inline handle_table& handles() {
    static handle_table* table = new handle_table;
    return *table;
}

// The hub as the fork handlers reach it. They are registered while it is
// made, and must not wait on the guard of that making, which a thread that
// vanished in the fork would leave taken in the child. Constant-initialised.
inline std::atomic<object_hub*>& made_hub() {
    static std::atomic<object_hub*> made{nullptr};
    return made;
}

// What the child's handler does for the state kept under the hub's lock
// (queues and windows), given the thread that goes on. Set once, by that state.
inline std::atomic<void (*)(DWORD)>& hub_state_after_fork() {
    static std::atomic<void (*)(DWORD)> forget{nullptr};
    return forget;
}

inline void lock_hub_for_fork() {
    made_hub().load()->lock.lock();
}

inline void unlock_hub_after_fork() {
    made_hub().load()->lock.unlock();
}

// The child keeps every object and handle, and the forking thread's state;
// the other threads count as ended. Threads that waited on the condition
// variable are gone but may still be counted in it, and waking them would
// wait for them for ever: the child gets a fresh one (the old one cannot be
// destroyed either).
inline void reset_hub_in_child() {
    object_hub& h = *made_hub().load();
    new (&h.changed) std::condition_variable;
    const DWORD survivor = current_thread_id();
    for (const auto& entry : handles().objects) entry.second->after_fork_in_child(survivor);
    if (void (*forget)(DWORD) = hub_state_after_fork().load()) forget(survivor);
    h.lock.unlock();
}

inline object_hub& hub() {
    // Immortal: threads may still wait or post while statics are destroyed.
    static object_hub* instance = [] {
        object_hub* made = new object_hub;
        made_hub().store(made);
        pthread_atfork(lock_hub_for_fork, unlock_hub_after_fork, reset_hub_in_child);
        return made;
    }();
    return *instance;
}

inline HANDLE insert_handle(object_ref object) {
    std::lock_guard<std::mutex> guard(hub().lock);
    handle_table& table = handles();
    table.last += 4;
    table.objects.emplace(table.last, std::move(object));
    return reinterpret_cast<HANDLE>(table.last);
}

inline void erase_handle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(hub().lock);
    handles().objects.erase(reinterpret_cast<std::uintptr_t>(handle));
}

// The object of a live handle if it is a T; null otherwise. Under hub().lock.
template <class T>
std::shared_ptr<T> find_object(HANDLE handle) {
    const handle_table& table = handles();
    const auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == table.objects.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(found->second);
}

// The objects of `count` handles, or false when one is not a live handle.
// A wait keeps its objects alive, as on Windows, even if a handle is closed
// while it waits. Under hub().lock.
inline bool find_objects(DWORD count, const HANDLE* list, std::vector<object_ref>* objects) {
    objects->clear();
    objects->reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        object_ref object = find_object<kernel_object>(list[i]);
        if (!object) return false;
        objects->push_back(std::move(object));
    }
    return true;
}

// Waits until one of `objects` is signalled, and returns the lowest such
// index after taking that object; or until `input()` holds, and returns
// objects.size(); or until `ms` have passed, and returns WAIT_TIMEOUT.
// `lock` holds hub().lock.
template <class Input>
DWORD wait_for_any(std::unique_lock<std::mutex>& lock, const std::vector<object_ref>& objects,
                   DWORD ms, Input input) {
    const bool forever = ms == INFINITE;
    const monotonic_time deadline =
        forever ? monotonic_time::max()
                : monotonic_after(monotonic_clock::now(), std::int64_t{ms} * 1000000);
    for (;;) {
        const monotonic_time now = monotonic_clock::now();
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->signalled(now)) {
                objects[i]->satisfy();
                return static_cast<DWORD>(i);
            }
        }
        if (input()) return static_cast<DWORD>(objects.size());
        if (!forever && now >= deadline) return WAIT_TIMEOUT;

        monotonic_time wake = deadline;
        for (const object_ref& object : objects) {
            monotonic_time due;
            if (object->next_signal(&due) && due < wake) wake = due;
        }
        if (wake == monotonic_time::max()) {
            hub().changed.wait(lock);
        } else {
            hub().changed.wait_until(lock, wake);
        }
    }
}

// Announces a change made under hub().lock (call it after releasing the lock).
inline void announce_change() {
    hub().changed.notify_all();
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline BOOL CloseHandle(HANDLE handle) {
    using namespace zel::internal::platform;
    std::lock_guard<std::mutex> guard(hub().lock);
    if (handles().objects.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

// Waits for any one of the objects (wait_all only for a single handle).
inline DWORD WaitForMultipleObjects(DWORD count, const HANDLE* list, BOOL wait_all, DWORD ms) {
    using namespace zel::internal::platform;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !list) {
        return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    if (wait_all && count > 1) return fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    std::unique_lock<std::mutex> lock(hub().lock);
    std::vector<object_ref> objects;
    if (!find_objects(count, list, &objects)) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    return wait_for_any(lock, objects, ms, [] { return false; });
}

inline DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

}  // namespace win32
}  // namespace zel
