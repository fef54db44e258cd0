// The observer registry's lock on Linux, and the few that are held around
// one: a recursive pthread mutex that a forked child can still take.
//
// fork() copies a mutex as it is, and one that another thread held at that
// instant would stay held in the child for ever, by a thread the child does
// not have. So every such lock is on a list, and pthread_atfork handlers
// take them all before the fork (no thread is then in the middle of an
// operation under one, so the child's copy of what it guards is whole), let
// them go again in the parent, and make them afresh, unheld, in the child.
//
// Locks of the outer rank (a shared page's transitions) are held while a
// registry is made or its lock taken, never the other way round; so the
// fork takes them first, each list's own guard before its locks, and no
// thread can hold what the fork wants while it waits for what the fork has.
#pragma once

#include <pthread.h>

#include "../platform_types.hpp"

namespace zel {
namespace internal {
namespace native {

struct lock_object {
    pthread_mutex_t mutex;
    lock_object* previous;
    lock_object* next;
    lock_rank rank;
};

struct fork_safe_locks {
    pthread_mutex_t guard;  // the list's own
    lock_object* first;
};

// Constant-initialised and never destroyed: a registry may be made or
// destroyed from a static's constructor or destructor. One list a rank.
inline fork_safe_locks& all_locks(lock_rank rank) noexcept {
    static fork_safe_locks locks[2] = {{PTHREAD_MUTEX_INITIALIZER, nullptr},
                                       {PTHREAD_MUTEX_INITIALIZER, nullptr}};
    return locks[rank == lock_rank::outer ? 0 : 1];
}

inline void make_recursive(pthread_mutex_t& mutex) noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// Each list first, then every lock on it: the outer rank's, then the
// registries'. A thread that forks from inside a callback already holds its
// registry's lock, which is re-entrant.
inline void take_every_lock_before_fork() noexcept {
    for (const lock_rank rank : {lock_rank::outer, lock_rank::registry}) {
        fork_safe_locks& locks = all_locks(rank);
        pthread_mutex_lock(&locks.guard);
        for (lock_object* lock = locks.first; lock; lock = lock->next) {
            pthread_mutex_lock(&lock->mutex);
        }
    }
}

inline void release_every_lock_in_parent() noexcept {
    for (const lock_rank rank : {lock_rank::registry, lock_rank::outer}) {
        fork_safe_locks& locks = all_locks(rank);
        for (lock_object* lock = locks.first; lock; lock = lock->next) {
            pthread_mutex_unlock(&lock->mutex);
        }
        pthread_mutex_unlock(&locks.guard);
    }
}

// The child's one thread is not the owner the copies name (glibc records
// the thread id, which the child's thread does not share): it cannot
// unlock them, so it makes them again.
inline void remake_every_lock_in_child() noexcept {
    for (const lock_rank rank : {lock_rank::registry, lock_rank::outer}) {
        fork_safe_locks& locks = all_locks(rank);
        for (lock_object* lock = locks.first; lock; lock = lock->next) {
            make_recursive(lock->mutex);
        }
        pthread_mutex_init(&locks.guard, nullptr);
    }
}

inline void open_lock(lock_object& lock, lock_rank rank) noexcept {
    static const bool handlers_installed =
        pthread_atfork(&take_every_lock_before_fork, &release_every_lock_in_parent,
                       &remake_every_lock_in_child) == 0;
    static_cast<void>(handlers_installed);
    make_recursive(lock.mutex);
    lock.rank = rank;
    fork_safe_locks& locks = all_locks(rank);
    pthread_mutex_lock(&locks.guard);
    lock.previous = nullptr;
    lock.next = locks.first;
    if (locks.first) locks.first->previous = &lock;
    locks.first = &lock;
    pthread_mutex_unlock(&locks.guard);
}

inline void close_lock(lock_object& lock) noexcept {
    fork_safe_locks& locks = all_locks(lock.rank);
    pthread_mutex_lock(&locks.guard);
    if (lock.previous) {
        lock.previous->next = lock.next;
    } else {
        locks.first = lock.next;
    }
    if (lock.next) lock.next->previous = lock.previous;
    pthread_mutex_unlock(&locks.guard);
    pthread_mutex_destroy(&lock.mutex);
}

inline void enter_lock(lock_object& lock) noexcept {
    pthread_mutex_lock(&lock.mutex);
}
inline void leave_lock(lock_object& lock) noexcept {
    pthread_mutex_unlock(&lock.mutex);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
