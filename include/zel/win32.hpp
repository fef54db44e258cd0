// The Win32 names of zel's public types at global scope, as the Windows
// header declares them, for code written in the Windows style that is to build on
// Linux too:
//
//     #include <zel/win32.hpp>
//     #include <zel/time_provider.hpp>
//
//     FILETIME ft;
//     zel::time_provider::instance().get_file_time(&ft);
//
// zel's other headers put nothing in the global namespace; this one is the
// opt-in. On Windows it is the Windows header itself. On Linux it gives the two
// records, their pointer types and the integer types of their fields, and
// WINAPI and CALLBACK as empty macros unless they are defined already.
#pragma once

#include "internal/platform/win32_names.hpp"
