// The shared page on Windows, in the session's Local namespace: the name is
// a small named file mapping that holds the directory, beside a named mutex
// that elects the publisher; each page is a named mapping of its own, named
// after its number. A section keeps its size for good, so no reader of it can
// fault, and it goes with its last handle or view.
//
// A mutex belongs to a thread, and comes back WAIT_ABANDONED to the next
// waiter when that thread ends, however its process ended; so one thread of
// zel's, the keeper, waits for it and holds it for as long as this open
// lasts, whichever thread asked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "../../host/directory.hpp"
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
        if (m_directory) UnmapViewOfFile(static_cast<void*>(m_directory));
        for (void*& view : m_views) {
            if (view) UnmapViewOfFile(view);
            view = nullptr;
        }
        for (HANDLE* h : {&m_mapping, &m_pages[0], &m_pages[1], &m_pages[2], &m_pages[3],
                          &m_pages[4], &m_pages[5], &m_pages[6], &m_pages[7]}) {
            if (*h) CloseHandle(*h);
            *h = NULL;
        }
    }
    host_segment(const host_segment&) = delete;
    host_segment& operator=(const host_segment&) = delete;

    // Opens the name (the directory's mapping and the lock), making them if
    // they are not there; null, or why not. Made here, they have the
    // default security of this process's token: its user and the system.
    const char* open(const std::string& name) noexcept {
        m_name = name;
        m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(directory_bytes), name.c_str());
        if (!m_mapping) return "it cannot be opened";
        m_directory = static_cast<std::atomic<std::uint64_t>*>(
            MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, directory_bytes));
        if (!m_directory) return "it cannot be mapped";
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

    bool try_lock() noexcept {
        if (!m_keeper) return false;
        WaitForSingleObject(m_answered, INFINITE);
        return WaitForSingleObject(m_owned, 0) == WAIT_OBJECT_0;
    }

    // False when this open can no longer take the lock.
    bool lock() noexcept {
        if (!m_keeper) return false;
        WaitForSingleObject(m_owned, INFINITE);
        return true;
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

    // The record in the directory's mapping; false when there is none whole.
    bool read_directory(host_directory& d) const noexcept {
        if (!m_directory) return false;
        std::uint64_t words[sizeof(host_directory) / 8];
        for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
            words[i] = m_directory[i].load(std::memory_order_acquire);
        }
        host_directory got;
        std::memcpy(&got, words, sizeof got);
        if (!whole(got)) return false;
        d = got;
        return true;
    }

    // The lock holder's: its words, the checksum last.
    const char* write_directory(const host_directory& d) noexcept {
        if (!m_directory) return "it cannot be written";
        std::uint64_t words[sizeof(host_directory) / 8];
        std::memcpy(words, &d, sizeof words);
        for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
            m_directory[i].store(words[i], std::memory_order_release);
        }
        return nullptr;
    }

    // A new page of `bytes`, zeroed (a new section is), mapped to write and
    // named after `nonce`; null, or why not.
    const char* make_page(std::size_t bytes, std::uint64_t nonce, std::uint64_t* id,
                          void** writable) noexcept {
        char name[128];
        page_name(nonce, name);
        const HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                                  static_cast<DWORD>(bytes), name);
        if (!section) return "its memory cannot be made";
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(section);
            return "a page of its number is there already";
        }
        void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
        if (!view || !remember(section, view)) {
            if (view) UnmapViewOfFile(view);
            CloseHandle(section);
            return "its memory cannot be mapped";
        }
        *id = 0;
        *writable = view;
        return nullptr;
    }

    // The page the directory names; null, or why not.
    const char* attach_page(const host_directory& d, std::size_t bytes, bool to_write,
                            void** mapped) noexcept {
        char name[128];
        page_name(d.nonce, name);
        const DWORD access = to_write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
        const HANDLE section = OpenFileMappingA(access, FALSE, name);
        if (!section) return "the page it names is gone";
        void* view = MapViewOfFile(section, access, 0, 0, bytes);
        MEMORY_BASIC_INFORMATION info;
        if (!view || !VirtualQuery(view, &info, sizeof info) || info.RegionSize < bytes ||
            !remember(section, view)) {
            if (view) UnmapViewOfFile(view);
            CloseHandle(section);
            return "the page it names cannot be mapped";
        }
        *mapped = view;
        return nullptr;
    }

private:
    static constexpr std::size_t directory_bytes = 4096;

    void page_name(std::uint64_t nonce, char (&name)[128]) const noexcept {
        std::snprintf(name, sizeof name, "%s-%016llx", m_name.c_str(),
                      static_cast<unsigned long long>(nonce));
    }

    // Pages stay mapped until this open goes: a reader may be in one.
    bool remember(HANDLE section, void* view) noexcept {
        for (int i = 0; i < 8; ++i) {
            if (!m_pages[i]) {
                m_pages[i] = section;
                m_views[i] = view;
                return true;
            }
        }
        return false;
    }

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

    std::string m_name;
    HANDLE m_mapping = NULL;  // the directory's
    std::atomic<std::uint64_t>* m_directory = nullptr;
    HANDLE m_pages[8] = {};
    void* m_views[8] = {};
    HANDLE m_mutex = NULL;
    HANDLE m_quit = NULL;
    HANDLE m_answered = NULL;
    HANDLE m_owned = NULL;
    HANDLE m_keeper = NULL;
};

// A thread of the link's own. The module that runs it is pinned, as the
// tuner's is (see upkeep.hpp): its code stays until the process exits, and
// ExitProcess ends the thread before a DLL's destructors wait for it.
class host_thread {
public:
    host_thread() noexcept = default;
    ~host_thread() {
        if (m_thread) CloseHandle(m_thread);
        if (m_done) CloseHandle(m_done);
    }
    host_thread(const host_thread&) = delete;
    host_thread& operator=(const host_thread&) = delete;

    // False when no thread could be started. Nothing waits for it to start:
    // in a DLL's initialiser it starts once the initialiser has returned.
    bool start(void (*run)(void*), void* context, bool joinable) noexcept {
        HMODULE module = NULL;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(reinterpret_cast<ULONG_PTR>(&thread_proc)),
                           &module);
        task* t = new (std::nothrow) task{run, context, NULL};
        if (!t) return false;
        if (joinable) {
            m_done = CreateEventA(NULL, TRUE, FALSE, NULL);
            if (!m_done) {
                delete t;
                return false;
            }
            t->done = m_done;
        }
        const HANDLE thread = CreateThread(NULL, 0, &thread_proc, t, 0, NULL);
        if (!thread) {
            delete t;
            return false;
        }
        if (joinable) {
            m_thread = thread;
        } else {
            CloseHandle(thread);
        }
        return true;
    }

    bool joinable() const noexcept { return m_thread != NULL; }

    // Until the thread says it is done, or has ended.
    void join() noexcept {
        if (!m_thread) return;
        const HANDLE done_or_ended[2] = {m_done, m_thread};
        WaitForMultipleObjects(2, done_or_ended, FALSE, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_done);
        m_thread = m_done = NULL;
    }

private:
    struct task {
        void (*run)(void*);
        void* context;
        HANDLE done;
    };

    static DWORD WINAPI thread_proc(LPVOID pv) {
        const task t = *static_cast<task*>(pv);
        delete static_cast<task*>(pv);
        t.run(t.context);
        if (t.done) SetEvent(t.done);
        return 0;
    }

    HANDLE m_thread = NULL;
    HANDLE m_done = NULL;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
