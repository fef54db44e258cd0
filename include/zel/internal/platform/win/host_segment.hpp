// The shared page on Windows: a named file mapping in the session's Local
// namespace, and a named mutex that elects the publisher. A mutex belongs to
// a thread, and comes back WAIT_ABANDONED to the next waiter when that thread
// ends, however its process ended; so one thread of zel's, the keeper, waits
// for it and holds it for as long as this open lasts, whichever thread asked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "clock.hpp"
#include "windows.hpp"

namespace zel {
namespace internal {
namespace native {

inline std::uint64_t own_pid() noexcept {
    return GetCurrentProcessId();
}

inline std::uint64_t creation_time_of(HANDLE process) noexcept {
    ::FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

inline std::uint64_t process_start_time(std::uint64_t pid) noexcept {
    if (pid == own_pid()) return creation_time_of(GetCurrentProcess());
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return 0;
    const std::uint64_t start = creation_time_of(process);
    CloseHandle(process);
    return start;
}

inline bool process_alive(std::uint64_t pid, std::uint64_t start) noexcept {
    if (pid == 0 || pid > 0xFFFFFFFFull) return false;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const std::uint64_t created = creation_time_of(process);
    CloseHandle(process);
    return running && (created == 0 || created == start);
}

// QueryPerformanceCounter, whose rate the system states.
inline int counter_kind() noexcept {
    return 1;
}
inline double rough_counter_rate(int) noexcept {
    return static_cast<double>(counter_frequency());
}

inline std::uint64_t precise_file_time_now() noexcept {
    precise_instant now;
    if (precise_time(&now)) return now.file_time;
    return system_file_time();
}

inline void sleep_ms(int ms) noexcept {
    Sleep(static_cast<DWORD>(ms));
}

inline void host_message(const char* text) noexcept {
    OutputDebugStringA(text);
}

inline std::string host_page_name(std::uint64_t digest) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\zel-%016llx", static_cast<unsigned long long>(digest));
    return name;
}

// A file mapping goes with its last handle.
inline bool remove_host_page(const std::string&) noexcept {
    return true;
}

// No wait on a word of another process's memory here: a look every 50 ms.
inline void wait_while(const std::atomic<std::uint32_t>* word, std::uint32_t seen,
                       int timeout_ms) noexcept {
    if (word->load(std::memory_order_acquire) != seen) return;
    Sleep(static_cast<DWORD>(timeout_ms < 0 || timeout_ms > 50 ? 50 : timeout_ms));
}

inline void wake_all(const std::atomic<std::uint32_t>*) noexcept {}

class host_segment {
public:
    host_segment() noexcept = default;
    ~host_segment() {
        close_now();
        if (m_read) UnmapViewOfFile(m_read);
        if (m_write) UnmapViewOfFile(m_write);
        if (m_mapping) CloseHandle(m_mapping);
    }
    host_segment(const host_segment&) = delete;
    host_segment& operator=(const host_segment&) = delete;

    // Opens the mapping, making it if it is not there; null, or why not.
    // Made here, it has the size of a page and the default security of this
    // process's token: its user and the system.
    const char* open(const std::string& name) noexcept {
        m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(page_bytes), name.c_str());
        if (!m_mapping) return "it cannot be opened";
        const std::string mutex_name = name + "-publisher";
        m_mutex = CreateMutexA(NULL, FALSE, mutex_name.c_str());
        m_quit = CreateEventA(NULL, TRUE, FALSE, NULL);
        m_answered = CreateEventA(NULL, TRUE, FALSE, NULL);
        m_owned = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (!m_mutex || !m_quit || !m_answered || !m_owned) return "its lock cannot be made";
        m_keeper = CreateThread(NULL, 0, &host_segment::keep, this, 0, NULL);
        if (!m_keeper) return "its lock cannot be made";
        return nullptr;
    }

    // What a view of it holds: a section is made with its size for good.
    std::size_t size() const noexcept {
        const void* view = m_read ? m_read : m_write;
        if (!view) return page_bytes;
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(view, &info, sizeof info)) return 0;
        return info.RegionSize;
    }

    bool resize(std::size_t bytes) noexcept { return bytes <= size(); }

    bool try_lock() noexcept {
        if (!m_keeper) return false;
        WaitForSingleObject(m_answered, INFINITE);
        return WaitForSingleObject(m_owned, 0) == WAIT_OBJECT_0;
    }

    void lock() noexcept {
        if (m_keeper) WaitForSingleObject(m_owned, INFINITE);
    }

    // The keeper lets the mutex go, and ends.
    void close_now() noexcept {
        if (!m_keeper) return;
        SetEvent(m_quit);
        WaitForSingleObject(m_keeper, INFINITE);
        for (HANDLE* h : {&m_keeper, &m_mutex, &m_quit, &m_answered, &m_owned}) {
            if (*h) CloseHandle(*h);
            *h = NULL;
        }
    }

    const void* map_read(std::size_t bytes) noexcept {
        m_read = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, bytes);
        return m_read;
    }
    void* map_write(std::size_t bytes) noexcept {
        m_write = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
        return m_write;
    }

private:
    static constexpr std::size_t page_bytes = 4096;

    static DWORD WINAPI keep(void* self) {
        host_segment& s = *static_cast<host_segment*>(self);
        // An abandoned mutex is the lock of a publisher that died: ours now.
        DWORD got = WaitForSingleObject(s.m_mutex, 0);
        if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
            SetEvent(s.m_answered);
            const HANDLE either[2] = {s.m_quit, s.m_mutex};
            got = WaitForMultipleObjects(2, either, FALSE, INFINITE);
            if (got != WAIT_OBJECT_0 + 1 && got != WAIT_ABANDONED_0 + 1) return 0;
        }
        SetEvent(s.m_owned);
        SetEvent(s.m_answered);
        WaitForSingleObject(s.m_quit, INFINITE);
        ReleaseMutex(s.m_mutex);
        return 0;
    }

    HANDLE m_mapping = NULL;
    HANDLE m_mutex = NULL;
    HANDLE m_quit = NULL;
    HANDLE m_answered = NULL;
    HANDLE m_owned = NULL;
    HANDLE m_keeper = NULL;
    void* m_read = nullptr;
    void* m_write = nullptr;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
