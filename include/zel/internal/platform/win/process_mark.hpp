// A mark of this process on Windows: a mutex named after the process id in
// the session's Local namespace, which every DLL finds. Nobody waits on it;
// it goes with its last handle, when its holders let go or the process ends.
#pragma once

#include "../platform_types.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

struct process_mark {
    HANDLE handle = nullptr;
};

// Local\zel.<what>.<process id>: the names earlier versions of zel use too.
inline mark_outcome take_process_mark(process_mark& mark, const char* what) noexcept {
    if (mark.handle) return mark_outcome::taken;
    mark_name name;
    name << "Local\\zel." << what << "." << static_cast<std::uint64_t>(GetCurrentProcessId());
    const HANDLE handle = CreateMutexA(nullptr, FALSE, name.text);
    if (!handle) return mark_outcome::unavailable;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return mark_outcome::held_elsewhere;
    }
    mark.handle = handle;
    return mark_outcome::taken;
}

inline void drop_process_mark(process_mark& mark) noexcept {
    if (mark.handle) CloseHandle(mark.handle);
    mark.handle = nullptr;
}

}  // namespace native
}  // namespace internal
}  // namespace zel
