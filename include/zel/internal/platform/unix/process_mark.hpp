// A mark of this process on Linux: a unix socket bound to an abstract name
// made of the process's pid namespace and pid. Binding takes no lock; the
// name goes with the socket's last descriptor, so a crash leaves nothing
// behind. Nothing can connect to it: it never listens.
//
// The socket is close-on-exec, so a program this process goes on to exec
// finds no mark of the image before. A forked child closes its copies, which
// name the parent, and binds each name afresh under its own pid: it has the
// parent's provider, and a provider that another copy makes there is a
// second one. Any process of the network namespace could bind a name first;
// the worst it does is a word said wrongly, or not at all.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../platform_types.hpp"

namespace zel {
namespace internal {
namespace native {

struct process_mark {
    std::atomic<int> fd{-1};
    const char* what = nullptr;
};

// The marks this module holds, for a forked child to bind again.
struct held_marks {
    static constexpr int most = 4;
    std::atomic<process_mark*> held[most];
};

inline held_marks& this_modules_marks() noexcept {
    static held_marks marks = {};
    return marks;
}

// The inode of this process's pid namespace ("pid:[4026531836]"), or 0:
// containers that share the host's network, each with a pid namespace of
// its own, have pids in common.
inline std::uint64_t pid_namespace() noexcept {
    char link[64];
    const ssize_t length = readlink("/proc/self/ns/pid", link, sizeof link);
    std::uint64_t id = 0;
    for (ssize_t i = 0; i < length; ++i) {
        if (link[i] >= '0' && link[i] <= '9')
            id = id * 10 + static_cast<std::uint64_t>(link[i] - '0');
    }
    return id;
}

// A socket bound to @zel.<what>.<pid namespace>.<pid>, or -1 with errno set.
inline int bind_mark(const char* what) noexcept {
    mark_name name;
    name << "zel." << what << "." << pid_namespace() << "." << static_cast<std::uint64_t>(getpid());
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The leading NUL puts it in the abstract namespace, not the file system.
    for (std::size_t i = 0; i < name.length; ++i) address.sun_path[i + 1] = name.text[i];
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// In a forked child, which has one thread; only calls that are safe there.
inline void bind_marks_again_in_child() noexcept {
    const int error = errno;
    for (std::atomic<process_mark*>& slot : this_modules_marks().held) {
        process_mark* mark = slot.load(std::memory_order_acquire);
        if (!mark) continue;
        const int inherited = mark->fd.exchange(-1, std::memory_order_acq_rel);
        // -1: the parent was still taking it, on a thread the child lacks.
        if (inherited < 0) continue;
        close(inherited);
        mark->fd.store(bind_mark(mark->what), std::memory_order_release);
    }
    errno = error;
}

inline mark_outcome take_process_mark(process_mark& mark, const char* what) noexcept {
    static const int handler = pthread_atfork(nullptr, nullptr, &bind_marks_again_in_child);
    static_cast<void>(handler);
    if (mark.fd.load(std::memory_order_acquire) >= 0) return mark_outcome::taken;
    mark.what = what;
    // On the list before it is held, so that a fork never misses it.
    std::atomic<process_mark*>* listed = nullptr;
    for (std::atomic<process_mark*>& slot : this_modules_marks().held) {
        process_mark* empty = nullptr;
        if (slot.compare_exchange_strong(empty, &mark, std::memory_order_acq_rel)) {
            listed = &slot;
            break;
        }
    }
    const int fd = bind_mark(what);
    if (fd >= 0) {
        mark.fd.store(fd, std::memory_order_release);
        return mark_outcome::taken;
    }
    const bool in_use = errno == EADDRINUSE;
    if (listed) listed->store(nullptr, std::memory_order_release);
    return in_use ? mark_outcome::held_elsewhere : mark_outcome::unavailable;
}

inline void drop_process_mark(process_mark& mark) noexcept {
    for (std::atomic<process_mark*>& slot : this_modules_marks().held) {
        process_mark* self = &mark;
        slot.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    const int fd = mark.fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
}

}  // namespace native
}  // namespace internal
}  // namespace zel
