// Which system the tests run on, for the few cases where the systems differ.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zel_test {

// Wine is the Windows these tests meet in a cross build; where it differs
// from Windows, a test skips or loosens that case.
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
