// Critical sections: re-entrant locks, as on Windows, over a recursive mutex.
#pragma once

#include <pthread.h>

#include "types.hpp"

namespace zel {
namespace win32 {

inline void InitializeCriticalSection(LPCRITICAL_SECTION section) noexcept {
    if (section == nullptr) {
        return;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

inline void EnterCriticalSection(LPCRITICAL_SECTION section) noexcept {
    if (section != nullptr) {
        pthread_mutex_lock(&section->mutex);
    }
}

inline BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) noexcept {
    return section != nullptr && pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

inline void LeaveCriticalSection(LPCRITICAL_SECTION section) noexcept {
    if (section != nullptr) {
        pthread_mutex_unlock(&section->mutex);
    }
}

inline void DeleteCriticalSection(LPCRITICAL_SECTION section) noexcept {
    if (section != nullptr) {
        pthread_mutex_destroy(&section->mutex);
    }
}

}  // namespace win32
}  // namespace zel
