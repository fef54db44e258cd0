// A stand-in for chrony's command port on a loopback port: it answers each
// request as told, well or badly, so that the client's handling of every
// kind of reply shows without a daemon.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tracking_reply.hpp"

namespace zel_test {

// Binds a UDP socket to 127.0.0.1 on a port the system picks.
inline int bound_loopback_socket(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

class fake_chrony_port {
public:
    // answer(request sequence) gives the datagrams to send back.
    using answer_fn = std::function<std::vector<std::vector<unsigned char>>(std::uint32_t)>;

    explicit fake_chrony_port(answer_fn answer) : answer_(std::move(answer)) {
        fd_ = bound_loopback_socket(port_);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~fake_chrony_port() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    fake_chrony_port(const fake_chrony_port&) = delete;
    fake_chrony_port& operator=(const fake_chrony_port&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return fd_ >= 0; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char request[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = recvfrom(fd_, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (got < 12) continue;
            ++requests_;
            const auto sequence = static_cast<std::uint32_t>(wire::load_be<4>(request + 8));
            for (const auto& datagram : answer_(sequence))
                sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       size);
        }
    }

    answer_fn answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

inline std::vector<unsigned char> as_datagram(const reply_bytes& b) {
    return std::vector<unsigned char>(b.begin(), b.end());
}

}  // namespace zel_test
