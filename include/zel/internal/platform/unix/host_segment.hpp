// The shared page on Linux: a POSIX shared-memory object of the user's, mode
// 0600, whose flock elects the publisher. The kernel drops the lock with the
// last descriptor of its holder, so a publisher that dies in any way hands
// it on. Waiters for reports sleep on a futex in the page.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "clock.hpp"

namespace zel {
namespace internal {
namespace native {

// The start of a process, in clock ticks since boot, from /proc; 0 when it
// cannot be read. With the pid it names one process: pids come round again.
inline std::uint64_t process_start_time(std::uint64_t pid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    // The name in parentheses may hold spaces; the fields count from its end.
    const char* p = nullptr;
    for (ssize_t i = got - 1; i >= 0; --i) {
        if (text[i] == ')') {
            p = text + i + 1;
            break;
        }
    }
    if (!p) return 0;
    // Field 22, the start time, is the 20th after the name.
    for (int field = 0; field < 20 && *p; ++p) {
        if (*p == ' ') ++field;
    }
    std::uint64_t start = 0;
    for (; *p >= '0' && *p <= '9'; ++p) start = start * 10 + static_cast<std::uint64_t>(*p - '0');
    return start;
}

inline std::uint64_t own_pid() noexcept {
    return static_cast<std::uint64_t>(getpid());
}

inline bool process_alive(std::uint64_t pid, std::uint64_t start) noexcept {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const std::uint64_t now = process_start_time(pid);
    return now == 0 || now == start;
}

// The counter's rate against CLOCK_MONOTONIC_RAW over a fifth of a
// millisecond: enough to tell a calibration of this counter from one of
// another, without the 50 ms the nominal rate may take to measure.
inline double rough_counter_rate(int kind) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (kind == counter_tsc) {
        auto pair = [](std::int64_t* raw, std::int64_t* tsc) {
            std::int64_t narrowest = INT64_MAX;
            for (int i = 0; i < 8; ++i) {
                const std::int64_t before = raw_clock_now();
                const std::int64_t counts = ordered_tsc();
                const std::int64_t after = raw_clock_now();
                if (after - before < narrowest) {
                    narrowest = after - before;
                    *raw = before + (after - before) / 2;
                    *tsc = counts;
                }
            }
        };
        std::int64_t raw0 = 0, tsc0 = 0, raw1 = 0, tsc1 = 0;
        pair(&raw0, &tsc0);
        while (raw_clock_now() - raw0 < 100000) {
        }
        pair(&raw1, &tsc1);
        if (raw1 <= raw0) return 0.0;
        return static_cast<double>(tsc1 - tsc0) * 1e9 / static_cast<double>(raw1 - raw0);
    }
#endif
    static_cast<void>(kind);
    return static_cast<double>(raw_clock_frequency);
}

inline int counter_kind() noexcept {
    int kind = chosen_counter().load(std::memory_order_relaxed);
    if (kind == counter_unchosen) {
        counter();
        kind = chosen_counter().load(std::memory_order_relaxed);
    }
    return kind;
}

inline std::uint64_t precise_file_time_now() noexcept {
    return realtime_file_time();
}

inline void sleep_ms(int ms) noexcept {
    timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The one message of a refused page.
inline void host_message(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
}

// The object's name: the user's and the settings' own.
inline std::string host_page_name(std::uint64_t digest) {
    char name[64];
    std::snprintf(name, sizeof name, "/zel-%lu-%016llx", static_cast<unsigned long>(geteuid()),
                  static_cast<unsigned long long>(digest));
    return name;
}

inline bool remove_host_page(const std::string& name) noexcept {
    return shm_unlink(name.c_str()) == 0;
}

// Sleeps while *word is `seen`, up to `timeout_ms` (below 0: no limit), or
// until wake_all. The word may be in a read-only mapping.
inline void wait_while(const std::atomic<std::uint32_t>* word, std::uint32_t seen,
                       int timeout_ms) noexcept {
    timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
    syscall(SYS_futex, reinterpret_cast<const void*>(word), FUTEX_WAIT, seen,
            timeout_ms < 0 ? nullptr : &limit, nullptr, 0);
}

inline void wake_all(const std::atomic<std::uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<const void*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

class host_segment;

// The opens of this process. A forked child closes its copies, which would
// otherwise keep a lock of the parent's alive after the parent's death.
struct host_segments {
    static constexpr int most = 16;
    std::atomic<host_segment*> open[most];
};

inline host_segments& the_host_segments() noexcept {
    static host_segments all = {};
    return all;
}

inline void forget_segments_in_child() noexcept;

// One open of the object: its descriptor, the lock on it, its mappings.
class host_segment {
public:
    host_segment() noexcept = default;
    ~host_segment() {
        unmap();
        close_now();
    }
    host_segment(const host_segment&) = delete;
    host_segment& operator=(const host_segment&) = delete;

    // Opens the object, making it if it is not there; null, or why not.
    const char* open(const std::string& name) noexcept {
        static const int handler = pthread_atfork(nullptr, nullptr, &forget_segments_in_child);
        static_cast<void>(handler);
        m_fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return "it cannot be opened";
        for (auto& slot : the_host_segments().open) {
            host_segment* empty = nullptr;
            if (slot.compare_exchange_strong(empty, this)) break;
        }
        struct stat st;
        if (fstat(m_fd, &st) != 0) return "it cannot be examined";
        if (st.st_uid != geteuid()) return "it belongs to another user";
        if ((st.st_mode & 07777) != 0600) return "its mode is not 0600";
        if (!S_ISREG(st.st_mode)) return "it is no shared-memory object";
        // The lock is taken on an open of its own, never mapped: a mapping
        // keeps its open alive, in a forked child too, and with it a lock
        // taken on it.
        m_lock_fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0600);
        struct stat again;
        if (m_lock_fd < 0 || fstat(m_lock_fd, &again) != 0) return "it cannot be opened";
        if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return "it was replaced";
        return nullptr;
    }

    std::size_t size() const noexcept {
        struct stat st;
        if (fstat(m_fd, &st) != 0 || st.st_size < 0) return 0;
        return static_cast<std::size_t>(st.st_size);
    }

    bool resize(std::size_t bytes) noexcept {
        return ftruncate(m_fd, static_cast<off_t>(bytes)) == 0;
    }

    // Without waiting: whether this open now holds the lock.
    bool try_lock() noexcept { return flock(m_lock_fd, LOCK_EX | LOCK_NB) == 0; }

    // Blocks, at no processor cost, until this open holds the lock.
    void lock() noexcept {
        while (flock(m_lock_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    // Gives the lock up, and with it the object.
    void close_now() noexcept {
        for (auto& slot : the_host_segments().open) {
            host_segment* self = this;
            slot.compare_exchange_strong(self, nullptr);
        }
        forget();
    }

    // In a forked child: the descriptors are the parent's, its lock too.
    void forget() noexcept {
        for (int* fd : {&m_fd, &m_lock_fd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    const void* map_read(std::size_t bytes) noexcept { return map(bytes, PROT_READ, &m_read); }
    void* map_write(std::size_t bytes) noexcept {
        return map(bytes, PROT_READ | PROT_WRITE, &m_write);
    }

private:
    void* map(std::size_t bytes, int protection, void** into) noexcept {
        void* p = mmap(nullptr, bytes, protection, MAP_SHARED, m_fd, 0);
        if (p == MAP_FAILED) return nullptr;
        m_bytes = bytes;
        *into = p;
        return p;
    }

    void unmap() noexcept {
        if (m_read) munmap(m_read, m_bytes);
        if (m_write) munmap(m_write, m_bytes);
        m_read = m_write = nullptr;
    }

    int m_fd = -1;
    int m_lock_fd = -1;
    void* m_read = nullptr;
    void* m_write = nullptr;
    std::size_t m_bytes = 0;
};

inline void forget_segments_in_child() noexcept {
    for (auto& slot : the_host_segments().open) {
        if (host_segment* s = slot.exchange(nullptr)) s->forget();
    }
}

}  // namespace native
}  // namespace internal
}  // namespace zel
