// The standard handles, and whether one of them is a console.
//
// A terminal is what a console is here: GetConsoleMode succeeds exactly for
// a handle whose descriptor is a terminal. A terminal interprets escape
// sequences by itself, so the mode it reports includes virtual terminal
// processing, and SetConsoleMode accepts a mode without changing anything.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "files.hpp"
#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace win32 {

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// Console input modes.
constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001u;
constexpr DWORD ENABLE_LINE_INPUT = 0x0002u;
constexpr DWORD ENABLE_ECHO_INPUT = 0x0004u;

// Console output modes.
constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001u;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002u;
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004u;

}  // namespace win32
}  // namespace zel

namespace zel {
namespace internal {
namespace platform {

// Descriptors 0, 1 and 2 behind handles of their own, made at the first
// request and never closing the descriptor.
struct standard_handles {
    std::mutex lock;
    HANDLE handles[3] = {};
};

inline standard_handles& standard() {
    // Immortal, like the handle table it points into.
    static standard_handles* instance = new standard_handles;
    return *instance;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline HANDLE GetStdHandle(DWORD which) {
    using namespace zel::internal::platform;
    int fd;
    if (which == STD_INPUT_HANDLE) {
        fd = STDIN_FILENO;
    } else if (which == STD_OUTPUT_HANDLE) {
        fd = STDOUT_FILENO;
    } else if (which == STD_ERROR_HANDLE) {
        fd = STDERR_FILENO;
    } else {
        return fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
    }
    standard_handles& standard_set = standard();
    std::lock_guard<std::mutex> guard(standard_set.lock);
    HANDLE& handle = standard_set.handles[fd];
    if (handle == nullptr) handle = insert_handle(std::make_shared<file_object>(fd, false));
    return handle;
}

inline BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
    using namespace zel::internal::platform;
    const int fd = file_descriptor_of(console);
    if (fd < 0 || isatty(fd) != 1) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (mode == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    *mode = fd == STDIN_FILENO ? ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT
                               : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT |
                                     ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    return TRUE;
}

inline BOOL SetConsoleMode(HANDLE console, DWORD /*mode*/) {
    using namespace zel::internal::platform;
    const int fd = file_descriptor_of(console);
    if (fd < 0 || isatty(fd) != 1) return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

}  // namespace win32
}  // namespace zel
