// How many providers a process has, over every copy of zel in it. Each
// module (executable, shared library, DLL) that has zel header-only or
// statically has a provider of its own, with its own tuner thread, unless
// the dynamic linker binds the copies together; a second one is worth a
// word, as nothing else shows it.
//
// On Linux the count is a variable with default visibility set explicitly,
// which -fvisibility=hidden does not hide: the copies that the dynamic
// linker binds to one definition share it (g++ makes it unique in the whole
// process), even when their providers stay apart. On Windows, where every
// DLL keeps its own, it is a mutex named after the process. Neither takes a
// lock or loads a library, so a DLL's initialiser may make a provider; a
// forked child inherits the count with the provider it keeps.
#pragma once

#include <atomic>

#include "failure.hpp"

#if defined(_WIN32)
#include <cstdio>

#include "platform/win/windows.hpp"
#endif

namespace zel {
namespace internal {

constexpr const char* second_provider_notice =
    "a second zel::time_provider in this process, with a tuner thread of its own: more than one "
    "module (the program, a shared library) has its own copy of zel, header-only or static. "
    "One shared zel (ZEL_COMPILED_LIB with BUILD_SHARED_LIBS) gives the process one provider";

#if defined(_WIN32)

// The name of an object of this process's: Local\zel.<what>.<process id>.
inline void census_name(char (&name)[64], const char* what) noexcept {
    std::snprintf(name, sizeof name, "Local\\zel.%s.%lu", what,
                  static_cast<unsigned long>(GetCurrentProcessId()));
}

// This module's mark, held while its provider lives.
inline HANDLE& census_mark() noexcept {
    static HANDLE mark = nullptr;
    return mark;
}

// Counts this module's provider in; true when another was there first and
// none has said so yet.
inline bool census_join() noexcept {
    char name[64];
    census_name(name, "provider");
    census_mark() = CreateMutexA(nullptr, FALSE, name);
    if (!census_mark() || GetLastError() != ERROR_ALREADY_EXISTS) return false;
    census_name(name, "second-provider-told");
    // Kept open to the end of the process: the word is said once.
    const HANDLE told = CreateMutexA(nullptr, FALSE, name);
    return told && GetLastError() != ERROR_ALREADY_EXISTS;
}

inline void census_leave() noexcept {
    if (census_mark()) CloseHandle(census_mark());
    census_mark() = nullptr;
}

#else

struct provider_census {
    std::atomic<int> live;
    std::atomic<bool> told;
};

// Its name carries its layout's version: copies of different zel versions
// must not bind to a variable of another shape.
__attribute__((visibility("default"))) inline provider_census provider_census_v1 = {{0}, {false}};

inline bool census_join() noexcept {
    if (provider_census_v1.live.fetch_add(1, std::memory_order_acq_rel) == 0) return false;
    return !provider_census_v1.told.exchange(true, std::memory_order_acq_rel);
}

inline void census_leave() noexcept {
    provider_census_v1.live.fetch_sub(1, std::memory_order_acq_rel);
}

#endif

}  // namespace internal
}  // namespace zel
