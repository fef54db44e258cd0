// The Win32 operations zel is written against: <windows.h> itself on
// Windows, zel's own implementation of the same operations on Linux. This is
// the only header of the portable code that knows which one it gets.
#pragma once

#if defined(_WIN32)
#include "windows/windows_api.hpp"
#elif defined(__linux__)
#include "linux/windows_api.hpp"
#else
#error "zel runs on Windows and on Linux"
#endif
