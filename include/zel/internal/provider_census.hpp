// How many providers a process has, over every copy of zel in it. Each
// module (executable, shared library, DLL) that has zel header-only or
// statically has a provider of its own, with its own tuner thread, unless
// the dynamic linker binds the copies together; a second one is worth a
// word, as nothing else shows it.
//
// The count is a mark that the system names after the process, which every
// copy finds however it was linked or loaded: the first provider's module
// holds it while the provider lives. Where the system refuses the mark (a
// sandbox without sockets, no descriptors left), the providers still count
// on a variable that the copies bound to one definition share. Neither
// waits, takes a lock or allocates, so a DLL's initialiser may make a
// provider; a forked child has the parent's provider, and its count.
#pragma once

#include <atomic>

#include "failure.hpp"
#include "platform/process_mark.hpp"

namespace zel {
namespace internal {

constexpr const char* second_provider_notice =
    "a second zel::time_provider in this process, with a tuner thread of its own: more than one "
    "module (the program, a shared library) has its own copy of zel, header-only or static. "
    "One shared zel (ZEL_COMPILED_LIB with BUILD_SHARED_LIBS) gives the process one provider";

struct provider_census {
    std::atomic<int> live;
    std::atomic<bool> told;
};

// Its name carries its layout's version: copies of different zel versions
// must not bind to a variable of another shape. In an ELF module its default
// visibility is set explicitly, which -fvisibility=hidden does not hide;
// every DLL keeps its own.
#if defined(__ELF__)
__attribute__((visibility("default"))) inline provider_census provider_census_v1 = {{0}, {false}};
#else
inline provider_census provider_census_v1 = {{0}, {false}};
#endif

// One module's part, bound as its provider is: where the copies share the
// provider, they share this too.
struct census_entry {
    native::process_mark provider;  // while this module's provider lives
    native::process_mark told;      // to the end, once this module said it
    std::atomic<bool> counted{false};
};

inline census_entry& this_modules_census() noexcept {
    static census_entry entry;
    return entry;
}

// Counts this module's provider in; true when another provider was there
// first and none has said so yet.
inline bool census_join() noexcept {
    census_entry& mine = this_modules_census();
    if (mine.counted.exchange(true, std::memory_order_acq_rel)) return false;
    const bool counted_before =
        provider_census_v1.live.fetch_add(1, std::memory_order_acq_rel) != 0;
    const bool marked_before =
        native::take_process_mark(mine.provider, "provider") == mark_outcome::held_elsewhere;
    if (!counted_before && !marked_before) return false;
    const bool told_before = provider_census_v1.told.exchange(true, std::memory_order_acq_rel);
    return native::take_process_mark(mine.told, "second-provider-told") !=
               mark_outcome::held_elsewhere &&
           !told_before;
}

inline void census_leave() noexcept {
    census_entry& mine = this_modules_census();
    if (!mine.counted.exchange(false, std::memory_order_acq_rel)) return;
    native::drop_process_mark(mine.provider);
    provider_census_v1.live.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace internal
}  // namespace zel
