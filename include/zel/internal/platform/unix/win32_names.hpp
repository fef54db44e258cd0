// On Linux: the two records, their pointer types and the integer types of
// their fields, and WINAPI and CALLBACK as empty macros unless they are
// defined already.
#pragma once

#include <cstdint>

#include "../records.hpp"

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
