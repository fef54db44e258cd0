// The Win32 names of zel's public types at global scope, as <windows.h>
// declares them, for code written in the Windows style that is to build on
// Linux too:
//
//     #include <zel/win32.hpp>
//     #include <zel/time_provider.hpp>
//
//     FILETIME ft;
//     zel::time_provider::instance().get_file_time(&ft);
//
// zel's other headers put nothing in the global namespace; this one is the
// opt-in. On Windows it is <windows.h> itself. On Linux it gives the two
// records, their pointer types and the integer types of their fields, and
// WINAPI and CALLBACK as empty macros unless they are defined already.
#pragma once

#if defined(_WIN32)

#include "internal/platform/win/windows.hpp"

#else

#include <cstdint>

#include "internal/platform/records.hpp"

using FILETIME = zel::FILETIME;
using SYSTEMTIME = zel::SYSTEMTIME;
using PFILETIME = zel::FILETIME*;
using LPFILETIME = zel::FILETIME*;
using PSYSTEMTIME = zel::SYSTEMTIME*;
using LPSYSTEMTIME = zel::SYSTEMTIME*;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

#endif
