// Clients that send their request one byte a second and never finish it (a
// slowloris), each on a loopback connection of its own, their bytes spread
// over the second. A connection the server drops is opened again at that
// client's next byte, as such a client does: the server never gets rid of
// them, it can only keep them from holding up others.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace zel_bench {

class slow_clients {
public:
    slow_clients(int port, int count)
        : m_port(port), m_clients(static_cast<std::size_t>(count)), m_epoll(epoll_create1(0)) {
        const steady::time_point start = steady::now();
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            m_clients[i].next =
                start + std::chrono::nanoseconds(byte_period) * i / m_clients.size();
        }
        m_thread = std::thread([this] { run(); });
    }
    ~slow_clients() {
        m_stop = true;
        m_thread.join();
        for (client& c : m_clients) {
            if (c.fd >= 0) close(c.fd);
        }
        close(m_epoll);
    }
    slow_clients(const slow_clients&) = delete;
    slow_clients& operator=(const slow_clients&) = delete;

    // Connections the server has accepted and not dropped, now.
    int connected() const { return m_connected; }
    // Connections the server dropped, and connections that could not be made.
    long dropped() const { return m_dropped; }
    long failed() const { return m_failed; }

private:
    static constexpr std::chrono::seconds byte_period{1};

    struct client {
        int fd = -1;
        bool connected = false;
        std::size_t sent = 0;
        steady::time_point next;
    };

    static char byte_at(std::size_t at) {
        static const std::string line = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        static const std::string header = "X-a: b\r\n";  // and more, for ever
        return at < line.size() ? line[at] : header[(at - line.size()) % header.size()];
    }

    void drop(client& c) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        if (c.connected) {
            ++m_dropped;
            --m_connected;
        } else {
            ++m_failed;
        }
        c.connected = false;
    }

    void send_next(client& c) {
        if (c.fd < 0) {
            c.fd = connect_loopback(m_port);
            if (c.fd < 0) {
                ++m_failed;
                return;
            }
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            event.data.ptr = &c;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event);
            c.sent = 0;
            return;  // the first byte goes as soon as it is connected
        }
        if (!c.connected) return;
        const char byte = byte_at(c.sent);
        if (send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) {
            ++c.sent;
        } else if (errno != EAGAIN && errno != EINTR) {
            drop(c);
        }
    }

    void on_event(client& c, std::uint32_t events) {
        if (!c.connected && (events & EPOLLOUT)) {
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                drop(c);
                return;
            }
            c.connected = true;
            ++m_connected;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = &c;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
            send_next(c);
        }
        if (c.fd < 0) return;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            // Whatever the server says (a 408, say) is read and passed over
            // until it closes.
            char buffer[4096];
            for (;;) {
                const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
                if (got > 0) continue;
                if (got < 0 && errno == EINTR) continue;
                if (got == 0 || errno != EAGAIN) drop(c);
                break;
            }
        }
    }

    void run() {
        epoll_event events[256];
        while (!m_stop) {
            const steady::time_point now = steady::now();
            for (client& c : m_clients) {
                if (c.next > now) continue;
                send_next(c);
                c.next += byte_period;
                if (c.next < now) c.next = now + byte_period;
            }
            const int ready = epoll_wait(m_epoll, events, 256, 10);
            for (int i = 0; i < ready; ++i) {
                on_event(*static_cast<client*>(events[i].data.ptr), events[i].events);
            }
        }
    }

    const int m_port;
    std::vector<client> m_clients;
    const int m_epoll;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connected{0};
    std::atomic<long> m_dropped{0};
    std::atomic<long> m_failed{0};
    std::thread m_thread;
};

}  // namespace zel_bench
