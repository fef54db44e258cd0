// The one way zel tells the user something, on every platform: a line,
// "zel: <text>", on standard error, and on Windows to an attached debugger
// too (a GUI program has no standard error).
#pragma once

#include <cstdio>
#include <cstring>

#include "backend.hpp"
#include ZEL_NATIVE_DEBUGGER

namespace zel {
namespace internal {
namespace native {

// A text that names zel already keeps one "zel: ".
inline void tell_user(const char* text) noexcept {
    constexpr char prefix[] = "zel: ";
    if (std::strncmp(text, prefix, sizeof prefix - 1) == 0) text += sizeof prefix - 1;
    write_to_debugger(prefix);
    write_to_debugger(text);
    write_to_debugger("\n");
    std::fprintf(stderr, "%s%s\n", prefix, text);
    std::fflush(stderr);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
