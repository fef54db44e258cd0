// How zel comes into a program: header-only, the default, or compiled once
// into a library when ZEL_COMPILED_LIB is defined (the CMake option of that
// name defines it for every consumer of zel::zel). Compiled, the headers
// declare what the library defines; the query path is inline either way.
#pragma once

#include "../version.hpp"

#if defined(ZEL_COMPILED_LIB)
#define ZEL_INLINE
#if defined(ZEL_SHARED_LIB) && defined(_WIN32)
#if defined(ZEL_EXPORTS)
#define ZEL_API __declspec(dllexport)
#else
#define ZEL_API __declspec(dllimport)
#endif
#elif defined(ZEL_SHARED_LIB)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif
#else
#define ZEL_HEADER_ONLY
#define ZEL_INLINE inline
#define ZEL_API
#endif
