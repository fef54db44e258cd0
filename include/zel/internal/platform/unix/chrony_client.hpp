// Asks chrony for its tracking report over its command port: one datagram
// out, one back, within a short deadline, so that a daemon that is absent or
// stuck costs the tuner a timeout and nothing more. No root is needed.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../../clock_error/chrony_protocol.hpp"

namespace zel {
namespace internal {
namespace native {

struct chrony_endpoint {
    const char* address = "127.0.0.1";  // numeric, IPv4 or IPv6
    std::uint16_t port = chrony::default_port;
    int timeout_ms = 100;
};

enum class chrony_outcome : std::uint8_t {
    answered = 0,
    bad_address,
    no_socket,
    no_daemon,  // nothing listens there
    timed_out,
    bad_reply,  // see fault
};

struct chrony_answer {
    chrony_outcome outcome = chrony_outcome::timed_out;
    chrony::reply_fault fault = chrony::reply_fault::none;
    chrony::tracking_report report;
};

inline std::int64_t chrony_monotonic_ms() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each request gets its own number, so that a late reply to an earlier one
// is told apart.
inline std::uint32_t next_chrony_sequence() noexcept {
    static const std::uint32_t seed = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<std::uint32_t>(ts.tv_nsec) ^
               (static_cast<std::uint32_t>(getpid()) << 16);
    }();
    static std::atomic<std::uint32_t> count{0};
    return seed + count.fetch_add(1, std::memory_order_relaxed) * 2654435761u;
}

class chrony_socket {
public:
    explicit chrony_socket(int fd) noexcept : fd_(fd) {}
    ~chrony_socket() {
        if (fd_ >= 0) close(fd_);
    }
    chrony_socket(const chrony_socket&) = delete;
    chrony_socket& operator=(const chrony_socket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

inline chrony_answer ask_chrony_tracking(const chrony_endpoint& at,
                                         std::uint32_t sequence) noexcept {
    chrony_answer answer;
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t peer_size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    if (at.address != nullptr && inet_pton(AF_INET, at.address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(at.port);
        peer_size = sizeof *v4;
    } else if (at.address != nullptr && inet_pton(AF_INET6, at.address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(at.port);
        peer_size = sizeof *v6;
    } else {
        answer.outcome = chrony_outcome::bad_address;
        return answer;
    }
    chrony_socket socket_of(socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket_of.fd() < 0) {
        answer.outcome = chrony_outcome::no_socket;
        return answer;
    }
    // Connected, so that only the daemon's address is heard, and a closed
    // port reports itself at once instead of at the deadline.
    if (connect(socket_of.fd(), reinterpret_cast<sockaddr*>(&peer), peer_size) != 0) {
        answer.outcome = chrony_outcome::no_daemon;
        return answer;
    }
    unsigned char request[chrony::tracking_request_size];
    chrony::encode_tracking_request(request, sequence);
    if (send(socket_of.fd(), request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request)) {
        answer.outcome =
            errno == ECONNREFUSED ? chrony_outcome::no_daemon : chrony_outcome::no_socket;
        return answer;
    }
    const std::int64_t deadline = chrony_monotonic_ms() + (at.timeout_ms > 0 ? at.timeout_ms : 0);
    for (;;) {
        const std::int64_t left = deadline - chrony_monotonic_ms();
        if (left <= 0) {
            answer.outcome = chrony_outcome::timed_out;
            return answer;
        }
        pollfd p{socket_of.fd(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            answer.outcome = chrony_outcome::timed_out;
            return answer;
        }
        // Room for more than a reply, so that an oversized one is not
        // mistaken for a proper one cut short.
        unsigned char reply[512];
        const ssize_t got = recv(socket_of.fd(), reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            answer.outcome =
                errno == ECONNREFUSED ? chrony_outcome::no_daemon : chrony_outcome::no_socket;
            return answer;
        }
        answer.fault = chrony::decode_tracking_reply(reply, static_cast<std::size_t>(got), sequence,
                                                     answer.report);
        // A late answer to an earlier request: wait on for ours.
        if (answer.fault == chrony::reply_fault::wrong_sequence) continue;
        answer.outcome = answer.fault == chrony::reply_fault::none ? chrony_outcome::answered
                                                                   : chrony_outcome::bad_reply;
        return answer;
    }
}

inline double unix_seconds_now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The system clock's error as chrony reports it; unknown when it does not.
inline clock_error_reading read_chrony_clock_error(const chrony_endpoint& at = {}) noexcept {
    const chrony_answer answer = ask_chrony_tracking(at, next_chrony_sequence());
    if (answer.outcome != chrony_outcome::answered)
        return unknown_clock_error(clock_error_source::chrony);
    return chrony::reading_from_tracking(answer.report, unix_seconds_now());
}

}  // namespace native
}  // namespace internal
}  // namespace zel
