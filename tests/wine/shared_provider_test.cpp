// A program whose two DLLs each use zel, built as a shared library: they
// share the one provider of the process, and with it one time.
#include <gtest/gtest.h>

#include <cstdint>

#include "system_clock.hpp"

extern "C" {
__declspec(dllimport) const void* zel_user_a_provider();
__declspec(dllimport) const void* zel_user_b_provider();
__declspec(dllimport) std::uint64_t zel_user_a_now();
__declspec(dllimport) std::uint64_t zel_user_b_now();
}

namespace {

TEST(shared_library, is_one_provider_for_every_dll_of_the_process) {
    ZEL_REQUIRE_TICK_EDGES();
    const void* a = zel_user_a_provider();
    EXPECT_EQ(a, zel_user_b_provider());
    // One calibration: a time read through one DLL, then through the other,
    // never goes back.
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t first = zel_user_a_now();
        EXPECT_LE(first, zel_user_b_now());
    }
}

}  // namespace
