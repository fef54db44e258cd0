// The shared page on Windows, in the session's Local namespace: the name is
// a small named file mapping that holds the directory, beside a named mutex
// that elects the publisher; each page is a named mapping of its own, named
// after its number. A section keeps its size for good, so no reader of it can
// fault, and it goes with its last handle or view.
//
// A mutex belongs to a thread, and comes back WAIT_ABANDONED to the next
// waiter when that thread ends, however its process ended; so one thread of
// zel's, the keeper, waits for it and holds it for as long as this open
// lasts, whichever thread asked. Under the loader lock that thread cannot
// start, so an open there is refused at once; anything else that waits for
// the keeper has a bound.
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

// Whether this thread holds the loader lock: it runs a DLL's initialiser (a
// static constructor, DllMain, a TLS callback), and no thread can start or
// end until it returns. No function says so; the lock is the critical
// section that the PEB's LoaderLock points to, and its OwningThread is the
// id of the thread that holds it. The PEB, from the TEB's
// ProcessEnvironmentBlock, has had it at this offset since Windows NT; Wine's
// ntdll points it at its loader's own lock, held the same way.
inline bool holds_loader_lock() noexcept {
#if defined(_WIN64)
    const std::size_t peb_in_teb = 0x60, loader_lock_in_peb = 0x110;
#else
    const std::size_t peb_in_teb = 0x30, loader_lock_in_peb = 0xA0;
#endif
    const char* teb = reinterpret_cast<const char*>(NtCurrentTeb());
    const char* peb = *reinterpret_cast<const char* const*>(teb + peb_in_teb);
    const CRITICAL_SECTION* loader_lock =
        *reinterpret_cast<const CRITICAL_SECTION* const*>(peb + loader_lock_in_peb);
    return loader_lock &&
           loader_lock->OwningThread ==
               reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

// Keeps the module that holds `code` loaded to the exit, as the tuner's is
// (see tuner_thread.hpp): a thread of zel's runs that code for as long as it
// lives, and a module freed under it would run its destructors under the
// loader lock, where they cannot wait for a thread's end. ExitProcess ends
// the thread before a DLL's destructors run.
inline void pin_module_of(ULONG_PTR code) noexcept {
    HMODULE module = NULL;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(code), &module);
}

// How long an open waits for its keeper's first answer (open() says it in
// words too), and at its close for the keeper's end: bounds for a loader
// lock that another thread holds.
constexpr DWORD keeper_start_ms = 5000;
constexpr DWORD keeper_end_ms = 5000;

// What the keeper thread shares with its open. Each holds a reference, and
// the last to let go closes it: a keeper that starts after its open gave up
// on it touches nothing freed.
struct lock_keeper {
    HANDLE mutex;
    HANDLE quit;      // the open is done with the lock
    HANDLE answered;  // the keeper tried the lock once
    HANDLE owned;     // the keeper holds it
    LONG references;
};

inline void let_go(lock_keeper* keeper) noexcept {
    if (InterlockedDecrement(&keeper->references) != 0) return;
    for (HANDLE h : {keeper->mutex, keeper->quit, keeper->answered, keeper->owned}) {
        if (h) CloseHandle(h);
    }
    delete keeper;
}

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
    // they are not there, and starts the keeper; null once the keeper has
    // tried the lock, or why not. Made here, they have the default security
    // of this process's token: its user and the system.
    const char* open(const std::string& name) noexcept {
        if (holds_loader_lock()) {
            return "it is opened under the loader lock, in a DLL's initialiser, where the thread "
                   "that keeps its lock cannot start";
        }
        m_name = name;
        m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(directory_bytes), name.c_str());
        if (!m_mapping) return "it cannot be opened";
        m_directory = static_cast<std::atomic<std::uint64_t>*>(
            MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, directory_bytes));
        if (!m_directory) return "it cannot be mapped";
        m_keeper = new (std::nothrow) lock_keeper{NULL, NULL, NULL, NULL, 1};
        if (!m_keeper) return "its lock cannot be made";
        m_keeper->mutex = CreateMutexA(NULL, FALSE, (name + "-publisher").c_str());
        m_keeper->quit = CreateEventA(NULL, TRUE, FALSE, NULL);
        m_keeper->answered = CreateEventA(NULL, TRUE, FALSE, NULL);
        m_keeper->owned = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (!m_keeper->mutex || !m_keeper->quit || !m_keeper->answered || !m_keeper->owned) {
            return "its lock cannot be made";
        }
        pin_module_of(reinterpret_cast<ULONG_PTR>(&keep));
        InterlockedIncrement(&m_keeper->references);
        m_keeper_thread = CreateThread(NULL, 0, &host_segment::keep, m_keeper, 0, NULL);
        if (!m_keeper_thread) {
            InterlockedDecrement(&m_keeper->references);
            return "its lock cannot be made";
        }
        if (WaitForSingleObject(m_keeper->answered, keeper_start_ms) != WAIT_OBJECT_0) {
            return "the thread that keeps its lock did not answer within 5 s";
        }
        return nullptr;
    }

    // Without waiting: open() has had the keeper's first answer.
    bool try_lock() noexcept {
        return m_keeper && WaitForSingleObject(m_keeper->owned, 0) == WAIT_OBJECT_0;
    }

    // Until the keeper holds the lock, as long as another process does;
    // false when this open can no longer take the lock.
    bool lock() noexcept {
        if (!m_keeper) return false;
        WaitForSingleObject(m_keeper->owned, INFINITE);
        return true;
    }

    // The keeper lets the mutex go, and ends. It lets go at once, under the
    // loader lock too, but cannot end there: nothing waits for that.
    void close_now() noexcept {
        if (!m_keeper) return;
        SetEvent(m_keeper->quit);
        if (m_keeper_thread) {
            if (!holds_loader_lock()) WaitForSingleObject(m_keeper_thread, keeper_end_ms);
            CloseHandle(m_keeper_thread);
            m_keeper_thread = NULL;
        }
        let_go(m_keeper);
        m_keeper = nullptr;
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
    // A word beside the record that any process of the page may set: a
    // query in one of them asked for the error bound, which the publisher
    // then reads for the host. The page itself is not theirs to write.
    bool bound_wanted() const noexcept {
        return m_directory && m_directory[bound_word].load(std::memory_order_acquire) == 1;
    }
    bool mark_bound_wanted() noexcept {
        if (!m_directory) return false;
        m_directory[bound_word].store(1, std::memory_order_release);
        return true;
    }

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
    static constexpr std::size_t bound_word = sizeof(host_directory) / 8;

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

    // The quit comes first, before the mutex: an open that gave up on this
    // thread before it ran has set it, and the lock is not taken for nobody.
    // An abandoned mutex is the lock of a publisher that died: ours now.
    static DWORD WINAPI keep(void* parameter) {
        lock_keeper* keeper = static_cast<lock_keeper*>(parameter);
        const HANDLE either[2] = {keeper->quit, keeper->mutex};
        DWORD got = WaitForMultipleObjects(2, either, FALSE, 0);
        if (got == WAIT_TIMEOUT) {
            SetEvent(keeper->answered);
            got = WaitForMultipleObjects(2, either, FALSE, INFINITE);
        }
        if (got == WAIT_OBJECT_0 + 1 || got == WAIT_ABANDONED_0 + 1) {
            SetEvent(keeper->owned);
            SetEvent(keeper->answered);
            WaitForSingleObject(keeper->quit, INFINITE);
            ReleaseMutex(keeper->mutex);
        }
        let_go(keeper);
        return 0;
    }

    std::string m_name;
    HANDLE m_mapping = NULL;  // the directory's
    std::atomic<std::uint64_t>* m_directory = nullptr;
    HANDLE m_pages[8] = {};
    void* m_views[8] = {};
    lock_keeper* m_keeper = nullptr;
    HANDLE m_keeper_thread = NULL;
};

// A thread of the link's own; the module that runs it is pinned.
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
        pin_module_of(reinterpret_cast<ULONG_PTR>(&thread_proc));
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

    // Until the thread says it is done, or has ended. Outside the loader
    // lock it waits for the thread's very end: one that ExitProcess killed in
    // the middle of its own exit is a teardown Wine can deadlock or crash in.
    // Under it (a DLL's destructors, at exit) the thread has ended or is
    // done, and could not end while this waits.
    void join() noexcept {
        if (!m_thread) return;
        if (holds_loader_lock()) {
            const HANDLE done_or_ended[2] = {m_done, m_thread};
            WaitForMultipleObjects(2, done_or_ended, FALSE, INFINITE);
        } else {
            WaitForSingleObject(m_thread, INFINITE);
        }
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
