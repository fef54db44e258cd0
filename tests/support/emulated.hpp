// Whether the test runs under a user-mode emulator (qemu-aarch64), which
// runs one program and cannot start another of the target: a threadsafe
// death test, which executes the program again, forks and stays in it there.
#pragma once

#include <cstdlib>

namespace zel_test {

inline bool emulated() {
    return std::getenv("ZEL_TEST_EMULATED") != nullptr;
}

inline const char* threadsafe_death_test_style() {
    return emulated() ? "fast" : "threadsafe";
}

}  // namespace zel_test
