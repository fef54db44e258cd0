/*
 * Runs the server as one epoll loop in serve(), which needs a listen() that succeeded before it. A
 * client goes from accept_pending() into m_connections, on_readable() gathers its head and calls
 * the handler, respond() builds the bytes, send_pending() writes them, and the connection then
 * drains until the client closes or its deadline passes. An epoll event carries a pointer that
 * tells its source: the address of m_stop or m_listener, or else a connection's list node. Since
 * events already fetched may still point at a closed connection, finish() parks its node in
 * m_finished until the round is over. The handler runs inside the loop, so nothing else moves
 * until it returns.
 */
#include "http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>

namespace zel_exporter {

namespace {

// A listener whose queue holds what a full descriptor table cannot take
// is looked at again after this, rather than at once and for ever.
constexpr std::chrono::milliseconds accept_pause{100};
// Bounds both the events fetched by one epoll_wait and the accepts tried in one round, so that a
// flood of new clients cannot keep the loop from the connections it has. What is left over is
// reported again, as epoll is level-triggered here.
constexpr int events_a_round = 64;

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// An error with no type and no body, such as 404, becomes the status line, "Content-Length: 0" and
// "Connection: close". For HEAD the length is still that of the body left out, as GET would give
// it.
std::string serialized(const http_response& response, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
    // Has to agree with the methods on_readable() lets through to the handler.
    if (response.status == 405) out += "Allow: GET, HEAD\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!head_only) out += response.body;
    return out;
}

std::string listen_error(int error) {
    return error == EADDRINUSE ? "address in use" : std::strerror(error);
}

}  // namespace

// m_setup_error is set from errno right after both descriptors are made, which relies on its being
// declared after m_epoll and m_stop. A failure here is kept and reported by listen(), as a
// constructor has no error to return.
http_server::http_server(http_limits limits)
    : m_limits(limits),
      m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_stop(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_setup_error(m_epoll < 0 || m_stop < 0 ? errno : 0) {
    // Descriptors are left for the provider, the listener and the streams.
    rlimit files{};
    const rlim_t spare = 64;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // With a limit of 1024 descriptors 960 are usable, so the default of 512 connections
        // stands; with 256 it drops to 192. At 128 or below the result is 64, which also keeps the
        // unsigned subtraction from wrapping.
        const rlim_t usable = files.rlim_cur > 2 * spare ? files.rlim_cur - spare : spare;
        m_limits.connections = std::min<std::size_t>(m_limits.connections, usable);
    }
    // At least one, so that evict_one() after an accept finds an older connection at the front and
    // does not drop the one just taken in.
    m_limits.connections = std::max<std::size_t>(m_limits.connections, 1);
    if (m_setup_error == 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The member's address is only a tag to compare with in serve(); it stays valid because
        // the server cannot be copied or moved.
        event.data.ptr = &m_stop;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stop, &event);
    }
}

// Nodes in m_finished need no close: finish() has closed their descriptors already.
http_server::~http_server() {
    for (connection& c : m_connections) close(c.fd);
    for (int fd : {m_listener, m_epoll, m_stop}) {
        if (fd >= 0) close(fd);
    }
}

bool http_server::listen(const std::string& host, int port, std::string& error) {
    if (m_setup_error != 0) {
        error = std::strerror(m_setup_error);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int looked_up = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked_up != 0) {
        error = looked_up == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(looked_up);
        return false;
    }
    // Stands if no address gets as far as an error of its own; otherwise the error of the last
    // address tried is the one reported.
    int last_error = EADDRNOTAVAIL;
    // Takes the first address that both binds and listens, and leaves the rest of the list
    // untried.
    for (const addrinfo* a = found; a && m_listener < 0; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // A restart may bind while its last run's connections wait out
        // TIME_WAIT. Never SO_REUSEPORT: with it a second exporter would
        // listen on the same port and take half the scrapes.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            m_listener = fd;
        } else {
            last_error = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (m_listener < 0) {
        error = listen_error(last_error);
        return false;
    }
    sockaddr_in6 bound{};  // sin6_port where sin_port is
    socklen_t size = sizeof bound;
    // Read back from the socket, since for port 0 the kernel has picked the number.
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size);
    m_port = ntohs(bound.sin6_port);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &m_listener;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// The eventfd's count is never read back, so it stays readable: a stop() before serve() still ends
// it, and so does one that comes while a handler runs, at the next epoll_wait.
void http_server::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_stop, &one, sizeof one);
}

bool http_server::serve(const http_handler& handler, std::string& error) {
    if (m_listener < 0) {
        error = "not listening";
        return false;
    }
    epoll_event events[events_a_round];
    bool failed = false;
    while (!failed) {
        const int ready = epoll_wait(m_epoll, events, events_a_round, wait_ms(clock::now()));
        // An interrupted wait is no failure: ready is -1, the event loop below is skipped, and the
        // deadlines are still looked at.
        if (ready < 0 && errno != EINTR) {
            error = std::string("epoll_wait: ") + std::strerror(errno);
            failed = true;
            break;
        }
        const clock::time_point now = clock::now();
        bool pending = false;
        for (int i = 0; i < ready; ++i) {
            void* const source = events[i].data.ptr;
            if (source == &m_stop) return true;
            if (source == &m_listener) {
                pending = true;  // after the connections: accepting may drop one
                continue;
            }
            connection& c = *static_cast<connection*>(source);
            if (c.fd < 0) continue;  // finished earlier in this round
            if (c.state == phase::writing) {
                send_pending(c, now);
            } else {
                on_readable(c, handler, now);
            }
        }
        if (pending) accept_pending(now, error, failed);
        // m_next_expiry may be earlier than any real deadline, but not later, so this test can
        // cost a needless walk but not miss a connection that is due.
        if (now >= m_next_expiry) expire(now);
        // The pause is over: the listener is watched again, and min() goes back to meaning that no
        // pause is on.
        if (m_accept_resumes != clock::time_point::min() && now >= m_accept_resumes) {
            m_accept_resumes = clock::time_point::min();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &m_listener;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
        }
        // Only now is no event of this round left that could point at these nodes. Closing took
        // their descriptors out of epoll, so the next round cannot name them.
        m_finished.clear();
    }
    return false;
}

int http_server::wait_ms(clock::time_point now) const {
    clock::time_point due = m_next_expiry;
    if (m_accept_resumes != clock::time_point::min()) due = std::min(due, m_accept_resumes);
    if (due == clock::time_point::max()) return -1;  // idle: no wake-ups at all
    if (due <= now) return 0;
    // Rounded up: with 0.3 ms to go, rounding down would give 0 and spin through epoll_wait until
    // the deadline came.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void http_server::accept_pending(clock::time_point now, std::string& error, bool& failed) {
    for (int n = 0; n < events_a_round; ++n) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int why = errno;
            if (why == EAGAIN || why == EWOULDBLOCK) return;
            if (why == EMFILE || why == ENFILE || why == ENOBUFS || why == ENOMEM) {
                // Closing a connection of our own frees a descriptor for the next try. With none
                // to close, only waiting can help.
                if (!m_connections.empty()) {
                    evict_one();
                    continue;
                }
                m_accept_resumes = now + accept_pause;
                // No events are asked for, which silences the listener. Its queue is still full,
                // so epoll_wait would otherwise return at once for the whole pause.
                epoll_event event{};
                event.data.ptr = &m_listener;
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
                return;
            }
            // These concern the listener itself and would come back on each try, so serve() is
            // made to end with the reason.
            if (why == EBADF || why == EINVAL || why == ENOTSOCK || why == EFAULT) {
                error = std::string("accept: ") + std::strerror(why);
                failed = true;
                return;
            }
            continue;  // that connection's own trouble (reset, aborted, refused)
        }
        // A response longer than a segment ends in a short one, which
        // Nagle's algorithm would hold for the client's delayed ACK.
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        m_connections.emplace_back();
        connection& c = m_connections.back();
        c.fd = fd;
        // List nodes do not move, so both this iterator and the pointer given to epoll hold until
        // the node is freed, even after finish() has spliced it into the other list.
        c.self = std::prev(m_connections.end());
        c.events = EPOLLIN | EPOLLRDHUP;
        epoll_event event{};
        event.events = c.events;
        event.data.ptr = &c;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            finish(c);
            continue;
        }
        // Set once at the accept and not extended as bytes come, so sending a byte now and then
        // does not buy a client more time.
        set_deadline(c, now + m_limits.request);
        if (m_connections.size() > m_limits.connections) evict_one();
    }
}

// The connection least likely to be a scrape under way: one that has had
// its response, else the oldest, whose request is the slowest in coming.
void http_server::evict_one() {
    // Needs a connection to be there, which both callers see to. New ones are added at the back,
    // so the front is the oldest.
    auto victim = std::find_if(m_connections.begin(), m_connections.end(),
                               [](const connection& c) { return c.state == phase::draining; });
    finish(victim != m_connections.end() ? *victim : m_connections.front());
}

void http_server::on_readable(connection& c, const http_handler& handler, clock::time_point now) {
    char buffer[4096];
    if (c.state == phase::draining) {
        // What comes after the response is read and dropped, so that the
        // close is a FIN and not a reset that could destroy the response
        // before the client read it.
        for (;;) {
            const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) finish(c);
            return;
        }
    }
    bool ended = false;
    // Reads until the socket is empty or head_bytes are held, never past that: with 8192 allowed
    // and 8000 held, the next recv asks for at most 192.
    while (c.in.size() < m_limits.head_bytes) {
        const ssize_t got =
            recv(c.fd, buffer, std::min(sizeof buffer, m_limits.head_bytes - c.in.size()), 0);
        if (got > 0) {
            c.in.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // Noted, not acted on yet: a client that sent a whole head and then shut its sending
            // side still gets its response.
            ended = true;
            break;
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                finish(c);
                return;
            }
            break;
        }
    }
    const std::size_t end = head_end(c.in, c.searched);
    // The next search starts at the first new byte, yet head_end() looks back up to two bytes from
    // there, so a blank line split between two reads is still found.
    c.searched = c.in.size();
    if (end == std::string::npos) {
        // Asked before the size, so that a full buffer of something that is no request gets 400
        // and not 431.
        if (!could_be_request(c.in)) {
            respond(c, {400, {}, {}}, false, now);
        } else if (c.in.size() >= m_limits.head_bytes) {
            respond(c, {431, {}, {}}, false, now);
        } else if (ended) {
            finish(c);  // gone before its request was whole
        }
        return;
    }
    request_head head;
    // Bytes after the head are not parsed; respond() drops them together with the buffer.
    switch (parse_request_head(std::string_view(c.in).substr(0, end), head)) {
        case head_status::malformed:
            respond(c, {400, {}, {}}, false, now);
            return;
        case head_status::version_unsupported:
            respond(c, {505, {}, {}}, false, now);
            return;
        case head_status::complete:
            break;
    }
    const bool head_only = head.method == "HEAD";
    if (!head_only && head.method != "GET") {
        respond(c, {405, {}, {}}, false, now);
        return;
    }
    http_response response;
    try {
        response = handler(head);
    } catch (const std::exception&) {
        response = {500, {}, {}};
    }
    respond(c, response, head_only, now);
}

void http_server::respond(connection& c, const http_response& response, bool head_only,
                          clock::time_point now) {
    // Assigning a new string, unlike clear(), can give the memory back while the response is sent
    // and drained.
    c.in = std::string();
    c.out = serialized(response, head_only);
    c.state = phase::writing;
    set_deadline(c, now + m_limits.response);
    // Tried at once, as the socket usually has room; epoll is asked for EPOLLOUT only when it has
    // not. This may finish the connection, so callers return without touching it again.
    send_pending(c, now);
}

void http_server::send_pending(connection& c, clock::time_point now) {
    while (c.written < c.out.size()) {
        const ssize_t sent =
            send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (sent > 0) {
            // Keeps the place between calls: if 60000 of 100000 bytes were taken, the next
            // EPOLLOUT goes on from byte 60000.
            c.written += static_cast<std::size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c, EPOLLOUT);
            return;
        } else if (!(sent < 0 && errno == EINTR)) {
            finish(c);
            return;
        }
    }
    // All of it is out: the client reads to our FIN, then closes.
    shutdown(c.fd, SHUT_WR);
    c.out = std::string();
    c.state = phase::draining;
    set_deadline(c, now + m_limits.linger);
    watch(c, EPOLLIN | EPOLLRDHUP);
}

void http_server::watch(connection& c, unsigned events) {
    // A response sent in one go never left the reading events, so its move to draining costs no
    // system call.
    if (c.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event) == 0) {
        c.events = events;
    } else {
        finish(c);
    }
}

void http_server::set_deadline(connection& c, clock::time_point deadline) {
    c.deadline = deadline;
    // Only ever lowers the shared value. When a connection's deadline moves later the old, earlier
    // time stays until expire() works it out afresh.
    m_next_expiry = std::min(m_next_expiry, deadline);
}

void http_server::expire(clock::time_point now) {
    m_next_expiry = clock::time_point::max();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        // The iterator moves on first, because respond() and finish() may splice this node into
        // m_finished, and a step from there would walk the wrong list.
        connection& c = *it++;
        if (c.deadline > now) {
            m_next_expiry = std::min(m_next_expiry, c.deadline);
        } else if (c.state == phase::reading) {
            respond(c, {408, {}, {}}, false, now);  // says why, then lingers as any response
        } else {
            finish(c);
        }
    }
}

// To be called once for a connection, while it is still in m_connections. The node outlives the
// call, and its fd of -1 tells serve() to skip events still waiting for it.
void http_server::finish(connection& c) {
    close(c.fd);
    c.fd = -1;
    m_finished.splice(m_finished.end(), m_connections, c.self);
    // With nobody left there is no deadline to wake for, and wait_ms() can sleep without limit
    // unless an accept pause is on.
    if (m_connections.empty()) m_next_expiry = clock::time_point::max();
}

}  // namespace zel_exporter
