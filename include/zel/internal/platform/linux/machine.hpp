// The computer name.
#pragma once

#include <unistd.h>

#include <cstring>

#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// Whether a Windows computer name can hold the character. Programs put the
// name into file names and paths, so a host name must not bring in what
// Windows keeps out: path separators, control characters, spaces and the
// characters reserved in file names.
inline bool fits_computer_name(char c) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
        case ' ':
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return false;
        default:
            return true;
    }
}

// The computer name a host name stands for: its first label, cut to the
// length Windows allows a computer name, with every character a computer
// name cannot hold replaced by '-'. name has room for
// MAX_COMPUTERNAME_LENGTH + 1 characters; returns the length.
inline DWORD computer_name_from_host_name(const char* host_name, char* name) noexcept {
    DWORD length = 0;
    while (length < MAX_COMPUTERNAME_LENGTH && host_name[length] != '\0' &&
           host_name[length] != '.') {
        name[length] = fits_computer_name(host_name[length]) ? host_name[length] : '-';
        ++length;
    }
    name[length] = '\0';
    return length;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) noexcept {
    using namespace zel::internal::platform;
    if (size == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Far more than HOST_NAME_MAX; the last byte stays a terminator.
    char host_name[256] = {};
    if (gethostname(host_name, sizeof host_name - 1) != 0) {
        if (buffer != nullptr && *size > 0) {
            buffer[0] = '\0';
        }
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    const DWORD length = computer_name_from_host_name(host_name, name);
    if (*size <= length) {
        if (buffer != nullptr && *size > 0) {
            buffer[0] = '\0';
        }
        *size = length + 1;
        return fail(ERROR_BUFFER_OVERFLOW, FALSE);
    }
    if (buffer == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::memcpy(buffer, name, length + 1);
    *size = length;
    return TRUE;
}

}  // namespace win32
}  // namespace zel
