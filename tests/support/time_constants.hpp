// Numbers of the Windows clock that many tests state, each under one name.
// Plain numbers, apart from the library, so that a test never checks the
// library against its own constants.
#pragma once

#include <cstdint>

namespace zel_test {

// The system clock's tick unless a machine says otherwise: 15.625 ms, in
// the 100-ns units of a file time.
constexpr std::uint64_t default_tick_increment = 156250;

// 1970-01-01 00:00 UTC as a file time.
constexpr std::uint64_t unix_epoch_file_time = 116444736000000000;

}  // namespace zel_test
