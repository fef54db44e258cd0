// The Win32 operations under test: the system's own on Windows, ours on Linux.
#pragma once

#include <zel/win32.hpp>

namespace zel_test {

// Wine is our stand-in for Windows, but it differs from Windows in places;
// those cases are skipped under it.
inline bool running_under_wine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

inline bool running_on_windows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

}  // namespace zel_test
