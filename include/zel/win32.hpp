// The Win32 names at global scope, as <windows.h> declares them, for code
// written in the Windows style that is to build on Linux too:
//
//     #include <zel/win32.hpp>
//     #include <zel/time_provider.hpp>
//
//     FILETIME ft;
//     zel::time_provider::instance().get_file_time(&ft);
//
// zel's other headers put nothing in the global namespace; this one is the
// opt-in. On Linux it brings in every name of zel's Win32 layer, and WINAPI
// and CALLBACK as empty macros unless they are defined already. On Windows
// zel::win32 only redeclares the system's own names, and <windows.h> has
// defined both macros, so it adds nothing there.
#pragma once

#include "internal/platform/windows_api.hpp"

using namespace zel::win32;

#ifndef WINAPI
#define WINAPI ZEL_WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK ZEL_CALLBACK
#endif
