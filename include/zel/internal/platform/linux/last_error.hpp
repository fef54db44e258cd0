// The calling thread's last-error code, as GetLastError reports it.
#pragma once

#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

inline DWORD& last_error_slot() noexcept {
    thread_local DWORD code = ERROR_SUCCESS;
    return code;
}

// Sets the code and returns the value a failing call hands back, so that a
// failure reads as one statement: return fail(ERROR_INVALID_HANDLE, FALSE).
template <class Result>
Result fail(DWORD code, Result result) noexcept {
    last_error_slot() = code;
    return result;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline DWORD GetLastError() noexcept {
    return zel::internal::platform::last_error_slot();
}

inline void SetLastError(DWORD code) noexcept {
    zel::internal::platform::last_error_slot() = code;
}

}  // namespace win32
}  // namespace zel
