// The observer registry's lock on Linux: a recursive pthread mutex.
#pragma once

#include <pthread.h>

namespace zel {
namespace internal {
namespace native {

using lock_object = pthread_mutex_t;

inline void open_lock(lock_object& lock) noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
inline void close_lock(lock_object& lock) noexcept {
    pthread_mutex_destroy(&lock);
}
inline void enter_lock(lock_object& lock) noexcept {
    pthread_mutex_lock(&lock);
}
inline void leave_lock(lock_object& lock) noexcept {
    pthread_mutex_unlock(&lock);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
