// One HTTP exchange on a loopback connection of its own, as a scraper makes
// it: connect, the request in one write, the response read until its
// Content-Length is in or the server closes. Blocking, with one deadline
// for the whole exchange, so that a server that never answers costs the
// caller no more than it allows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

namespace zel_bench {

using steady = std::chrono::steady_clock;

struct http_answer {
    int status = 0;
    std::string body;
};

// A non-blocking socket connecting to 127.0.0.1:PORT, or -1.
inline int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace detail {

// Waits until FD is ready for EVENTS or the deadline passes.
inline bool wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The status and the declared body length of a response head, or false.
inline bool parse_head(const std::string& head, int& status, long& length) {
    if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12) return false;
    status = std::atoi(head.c_str() + 9);
    length = -1;
    for (std::size_t line = head.find('\n'); line != std::string::npos;
         line = head.find('\n', line + 1)) {
        static const char name[] = "content-length:";
        if (strncasecmp(head.c_str() + line + 1, name, sizeof name - 1) == 0) {
            length = std::atol(head.c_str() + line + sizeof name);
        }
    }
    return status > 0;
}

}  // namespace detail

// Sends REQUEST and reads the answer whole; false on any failure or when
// the deadline passes first.
inline bool http_exchange(int port, const std::string& request, steady::time_point deadline,
                          http_answer& answer) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // as Prometheus's client has it
    bool whole = false;
    std::string received;
    int error = 0;
    socklen_t error_size = sizeof error;
    if (detail::wait_ready(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        long length = -1;
        std::size_t body_at = std::string::npos;
        char buffer[16384];
        while (detail::wait_ready(fd, POLLIN, deadline)) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                // The server closed: whole if it said no length.
                whole = got == 0 && body_at != std::string::npos && length < 0;
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
            if (body_at == std::string::npos) {
                const std::size_t blank = received.find("\r\n\r\n");
                if (blank == std::string::npos) continue;
                body_at = blank + 4;
                if (!detail::parse_head(received.substr(0, body_at), answer.status, length)) break;
            }
            if (length >= 0 && received.size() - body_at >= static_cast<std::size_t>(length)) {
                whole = received.size() - body_at == static_cast<std::size_t>(length);
                break;
            }
        }
        if (whole) answer.body = received.substr(body_at);
    }
    close(fd);
    return whole;
}

// A GET of PATH as Prometheus sends it, with the given Accept header;
// CONNECTION, when given, as the Connection header.
inline std::string get_request(const char* path, const char* accept,
                               const char* connection = nullptr) {
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request += "User-Agent: zel_metrics_bench\r\nAccept: ";
    request += accept;
    request += "\r\n";
    if (connection) request += std::string("Connection: ") + connection + "\r\n";
    return request + "\r\n";
}

}  // namespace zel_bench
