// The shared page on Linux.
//
// Its name is a POSIX shared-memory object of the user's, mode 0600, that is
// never mapped: its flock elects the publisher (the kernel drops the lock
// with the last descriptor of its holder, so a publisher that dies in any
// way hands it on), and it holds the directory, read and written with pread
// and pwrite. Cutting it short or filling its file system therefore hurts no
// reader: a read comes up short, a write fails, and both are answered.
//
// The page itself is a System V shared-memory segment. Its size is fixed
// when it is made, so no process can shrink it under its readers (a file
// that is cut short faults every reader that touches it), and its memory
// does not come from /dev/shm. It is marked for removal as soon as it is
// made: it goes with the last process that has it attached, and Linux still
// lets a process attach it by its id meanwhile. Waiters for reports sleep on
// a futex in the page.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "../../host/directory.hpp"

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

// The counter's rate, the TSC's against CLOCK_MONOTONIC_RAW over a fifth of a
// millisecond: enough to tell a calibration of this counter from one of
// another, without the 50 ms the nominal rate may take to measure.
inline double rough_counter_rate(int kind) noexcept {
    // The timer's stated rate was checked against the raw clock when the
    // timer was chosen, and costs nothing to read.
    if (kind == counter_cntvct) return static_cast<double>(counter_frequency());
    if (kind != processor_counter) return static_cast<double>(raw_clock_frequency);
    auto pair = [](std::int64_t* raw, std::int64_t* counts) {
        std::int64_t narrowest = INT64_MAX;
        for (int i = 0; i < 8; ++i) {
            const std::int64_t before = raw_clock_now();
            const std::int64_t read = ordered_processor_count();
            const std::int64_t after = raw_clock_now();
            if (after - before < narrowest) {
                narrowest = after - before;
                *raw = before + (after - before) / 2;
                *counts = read;
            }
        }
    };
    std::int64_t raw0 = 0, counts0 = 0, raw1 = 0, counts1 = 0;
    pair(&raw0, &counts0);
    while (raw_clock_now() - raw0 < 100000) {
    }
    pair(&raw1, &counts1);
    if (raw1 <= raw0) return 0.0;
    return static_cast<double>(counts1 - counts0) * 1e9 / static_cast<double>(raw1 - raw0);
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
    static constexpr int most = 64;
    std::atomic<host_segment*> open[most];
};

inline host_segments& the_host_segments() noexcept {
    static host_segments all = {};
    return all;
}

inline void forget_segments_in_child() noexcept;

// Why a write or a segment failed, in a few words that stay valid.
inline const char* write_failure(int error) noexcept {
    switch (error) {
        case ENOSPC:
            return "it cannot be written: no space left on its file system";
        case EDQUOT:
            return "it cannot be written: the user's disk quota is used up";
        case EFBIG:
            return "it cannot be written: a file-size limit";
        default:
            return "it cannot be written";
    }
}

// One open of the page's name, and the pages it attached.
class host_segment {
public:
    host_segment() noexcept = default;
    ~host_segment() {
        for (void*& page : m_attached) {
            if (page) shmdt(page);
            page = nullptr;
        }
        close_now();
    }
    host_segment(const host_segment&) = delete;
    host_segment& operator=(const host_segment&) = delete;

    // Opens the name, making it if it is not there; null, or why not.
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
        return nullptr;
    }

    // Without waiting: whether this open now holds the lock.
    bool try_lock() noexcept { return m_fd >= 0 && flock(m_fd, LOCK_EX | LOCK_NB) == 0; }

    // Blocks, at no processor cost, until this open holds the lock; false
    // when it cannot (the open is gone).
    bool lock() noexcept {
        for (;;) {
            if (m_fd < 0) return false;
            if (flock(m_fd, LOCK_EX) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    // Gives the lock up, and with it the name; attached pages stay.
    void close_now() noexcept {
        for (auto& slot : the_host_segments().open) {
            host_segment* self = this;
            slot.compare_exchange_strong(self, nullptr);
        }
        forget();
    }

    // In a forked child: the descriptor is the parent's, its lock too.
    void forget() noexcept {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // The record under the name; false when there is none whole.
    bool read_directory(host_directory& d) const noexcept {
        host_directory got;
        ssize_t n;
        do {
            n = pread(m_fd, &got, sizeof got, 0);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof got) || !whole(got)) return false;
        d = got;
        return true;
    }

    // A word beside the record that any process of the page may set: a
    // query in one of them asked for the error bound, which the publisher
    // then reads for the host. The page itself is not theirs to write.
    bool bound_wanted() const noexcept {
        std::uint64_t word = 0;
        ssize_t n;
        do {
            n = pread(m_fd, &word, sizeof word, sizeof(host_directory));
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof word) && word == 1;
    }
    // False where the word cannot be written (a full file system).
    bool mark_bound_wanted() noexcept {
        const std::uint64_t word = 1;
        ssize_t n;
        do {
            n = pwrite(m_fd, &word, sizeof word, sizeof(host_directory));
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof word);
    }

    // The lock holder's: null, or why not.
    const char* write_directory(const host_directory& d) noexcept {
        ssize_t n;
        do {
            n = pwrite(m_fd, &d, sizeof d, 0);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof d)) return nullptr;
        return write_failure(n < 0 ? errno : ENOSPC);
    }

    // A new page of `bytes`, zeroed and mapped to write; null, or why not.
    // `id` is what the directory names it by; the number is for the page
    // itself.
    const char* make_page(std::size_t bytes, std::uint64_t, std::uint64_t* id,
                          void** writable) noexcept {
        const int made = shmget(IPC_PRIVATE, bytes, IPC_CREAT | IPC_EXCL | 0600);
        if (made < 0) return "no System V shared memory can be made for it";
        void* page = shmat(made, nullptr, 0);
        // Gone with its last attachment, from now on.
        shmctl(made, IPC_RMID, nullptr);
        if (page == reinterpret_cast<void*>(-1)) return "its memory cannot be mapped";
        if (!remember(page)) {
            shmdt(page);
            return "this process has too many pages mapped";
        }
        // Every byte is touched before the page is named: no reader finds
        // memory that is not there.
        std::memset(page, 0, bytes);
        *id = static_cast<std::uint64_t>(made);
        *writable = page;
        return nullptr;
    }

    // The page the directory names, mapped to read (or to write, for the
    // lock holder); null, or why not. Only a private segment of this user
    // that is large enough is taken.
    const char* attach_page(const host_directory& d, std::size_t bytes, bool to_write,
                            void** mapped) noexcept {
        if (d.page_id > static_cast<std::uint64_t>(INT_MAX)) return "the page it names is none";
        const int segment = static_cast<int>(d.page_id);
        struct shmid_ds about;
        if (shmctl(segment, IPC_STAT, &about) != 0) return "the page it names is gone";
        if (about.shm_perm.uid != geteuid() || about.shm_perm.cuid != geteuid()) {
            return "the page it names belongs to another user";
        }
        if ((about.shm_perm.mode & 0777) != 0600) return "the page it names is not private";
        if (about.shm_segsz < bytes) return "the page it names is too small";
        void* page = shmat(segment, nullptr, to_write ? 0 : SHM_RDONLY);
        if (page == reinterpret_cast<void*>(-1)) return "the page it names cannot be mapped";
        if (!remember(page)) {
            shmdt(page);
            return "this process has too many pages mapped";
        }
        *mapped = page;
        return nullptr;
    }

private:
    // Attached pages stay until this open goes: a reader may be in one.
    bool remember(void* page) noexcept {
        for (void*& slot : m_attached) {
            if (!slot) {
                slot = page;
                return true;
            }
        }
        return false;
    }

    int m_fd = -1;
    void* m_attached[8] = {};
};

inline void forget_segments_in_child() noexcept {
    for (auto& slot : the_host_segments().open) {
        if (host_segment* s = slot.exchange(nullptr)) s->forget();
    }
}

// A thread of the link's own, with no signal of the program's: one meant for
// a thread that waits for it must not land here. In a forked child it does
// not exist, and is forgotten, never joined.
class host_thread {
public:
    host_thread() noexcept = default;
    host_thread(const host_thread&) = delete;
    host_thread& operator=(const host_thread&) = delete;

    // False when no thread could be started.
    bool start(void (*run)(void*), void* context, bool joinable) noexcept {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        if (!joinable) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // The thread's own copy: a detached one may outlive this object.
        task* t = new (std::nothrow) task{run, context};
        bool started = false;
        if (t) {
            sigset_t all, before;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &before);
            started = pthread_create(&m_thread, &attributes, &thread_main, t) == 0;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (!started) delete t;
        }
        pthread_attr_destroy(&attributes);
        m_joinable = started && joinable;
        m_owner = getpid();
        return started;
    }

    bool joinable() const noexcept { return m_joinable && m_owner == getpid(); }

    void join() noexcept {
        if (joinable()) pthread_join(m_thread, nullptr);
        m_joinable = false;
    }

private:
    struct task {
        void (*run)(void*);
        void* context;
    };

    static void* thread_main(void* pv) {
        const task t = *static_cast<task*>(pv);
        delete static_cast<task*>(pv);
        pthread_setname_np(pthread_self(), "zel host");
        t.run(t.context);
        return nullptr;
    }

    pthread_t m_thread{};
    bool m_joinable = false;
    pid_t m_owner = 0;
};

}  // namespace native
}  // namespace internal
}  // namespace zel
