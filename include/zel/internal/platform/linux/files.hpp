// Files: creating (or opening) one as a handle, and deleting one by name.
//
// Enough for a program that must not overwrite a file: CreateFileA with
// CREATE_NEW fails with ERROR_FILE_EXISTS when the name is taken, whatever
// stands there (a directory too), as on Windows. Share modes are accepted and
// not enforced: Linux has no mandatory locks. The handle is the open file
// descriptor, closed by CloseHandle. Opening a terminal never makes it the
// process's controlling terminal: Windows has no such thing.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "types.hpp"

namespace zel {
namespace win32 {

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004u;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;

// The error codes a caller of these functions checks.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// What CreateFileA returns when it fails (not a null handle).
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

}  // namespace win32
}  // namespace zel

namespace zel {
namespace internal {
namespace platform {

// An open file descriptor behind a handle. Like a Windows file opened for
// synchronous I/O, it counts as signalled.
class file_object final : public kernel_object {
public:
    // `owned`: closing the handle closes the descriptor.
    file_object(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~file_object() override {
        if (m_owned) close(m_fd);
    }
    file_object(const file_object&) = delete;
    file_object& operator=(const file_object&) = delete;

    bool signalled(monotonic_time) override { return true; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    bool m_owned;
};

// The descriptor behind a file handle, or -1. Takes hub().lock.
inline int file_descriptor_of(HANDLE handle) {
    std::lock_guard<std::mutex> guard(hub().lock);
    const std::shared_ptr<file_object> file = find_object<file_object>(handle);
    return file ? file->fd() : -1;
}

// Whether the folder that would hold `name` exists.
inline bool folder_of_exists(const char* name) {
    const char* const slash = std::strrchr(name, '/');
    if (slash == nullptr) return access(".", F_OK) == 0;
    if (slash == name) return true;
    const std::string folder(name, static_cast<std::size_t>(slash - name));
    return access(folder.c_str(), F_OK) == 0;
}

// The Windows error code for the errno of a failed call on the file `name`.
// Windows tells a missing file from a missing folder on the way to it; a
// call that may create the file only misses a folder.
inline DWORD file_error_of(int error, const char* name, bool creating) {
    switch (error) {
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOENT:
            return !creating && folder_of_exists(name) ? ERROR_FILE_NOT_FOUND
                                                       : ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ETXTBSY:
        case EBUSY:
            return ERROR_SHARING_VIOLATION;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EDQUOT:
            return ERROR_DISK_QUOTA_EXCEEDED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EINVAL:
            return ERROR_INVALID_NAME;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The open(2) flags for a creation disposition, or -1 for an unknown one.
inline int open_flags_of(DWORD disposition) noexcept {
    switch (disposition) {
        case CREATE_NEW:
            return O_CREAT | O_EXCL;
        case CREATE_ALWAYS:
            return O_CREAT | O_TRUNC;
        case OPEN_EXISTING:
            return 0;
        case OPEN_ALWAYS:
            return O_CREAT;
        case TRUNCATE_EXISTING:
            return O_TRUNC;
        default:
            return -1;
    }
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// The access mode and the creation disposition take effect; the share mode,
// security attributes, flags and attributes are accepted and ignored, and
// template files are not supported. A new file gets the permissions a C++
// stream would give it (0666 less the umask).
inline HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD /*share_mode*/,
                          LPSECURITY_ATTRIBUTES /*attributes*/, DWORD disposition,
                          DWORD /*flags_and_attributes*/, HANDLE template_file) {
    using namespace zel::internal::platform;
    const int creation = open_flags_of(disposition);
    if (name == nullptr || creation < 0 || template_file != nullptr) {
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // TRUNCATE_EXISTING needs write access on Windows too.
    if (disposition == TRUNCATE_EXISTING && !(desired_access & GENERIC_WRITE)) {
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    const bool reads = (desired_access & GENERIC_READ) != 0;
    const bool writes = (desired_access & GENERIC_WRITE) != 0;
    const int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    int fd;
    do {
        fd = open(name, mode | creation | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(file_error_of(errno, name, (creation & O_CREAT) != 0), INVALID_HANDLE_VALUE);
    }
    try {
        return insert_handle(std::make_shared<file_object>(fd, true));
    } catch (...) {
        close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}

inline BOOL DeleteFileA(LPCSTR name) {
    using namespace zel::internal::platform;
    if (name == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (unlink(name) != 0) return fail(file_error_of(errno, name, false), FALSE);
    return TRUE;
}

}  // namespace win32
}  // namespace zel
