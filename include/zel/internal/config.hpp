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

// What runs once, or once a round seconds apart: the provider's making and
// the tuner's rounds. Compiled for size, and apart from the code that runs
// often; header-only, every file that takes a timestamp compiles it.
#if defined(__GNUC__)
#define ZEL_COLD __attribute__((cold))
#else
#define ZEL_COLD
#endif

// The counter's read, in every query: a call around an lfence and an rdtsc
// costs a query a fifth more, and the compiler's own measure of a query's
// size does not always let it inline the read.
#if defined(__GNUC__)
#define ZEL_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ZEL_ALWAYS_INLINE __forceinline
#else
#define ZEL_ALWAYS_INLINE inline
#endif
