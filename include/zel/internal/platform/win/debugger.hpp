// An attached debugger on Windows, which is where a program without a
// console (a GUI, a service) shows what it is told.
#pragma once

#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

inline void write_to_debugger(const char* text) noexcept {
    OutputDebugStringA(text);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
