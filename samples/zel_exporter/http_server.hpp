// A small HTTP/1.1 server for GET and HEAD on one thread (Linux, epoll):
// one response a connection, closed after it. A client is never waited
// for: every connection is read as its bytes come, so one that is slow or
// idle holds up nobody. Each is given a bound for its whole request, and
// when the connections reach their limit the oldest is dropped for the
// newest, so that a crowd of them cannot keep a scraper out either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "http_request.hpp"

namespace zel_exporter {

struct http_response {
    int status = 200;
    std::string content_type;  // none when empty
    std::string body;
};

// What the server answers a GET or a HEAD (whose body it leaves out) with.
using http_handler = std::function<http_response(const request_head&)>;

struct http_limits {
    std::size_t connections = 512;  // fewer where the descriptors are fewer
    std::size_t head_bytes = 8192;
    std::chrono::milliseconds request{5000};   // from the accept to the whole head
    std::chrono::milliseconds response{5000};  // for the client to take the response
    std::chrono::milliseconds linger{1000};    // then for the client to close
};

class http_server {
public:
    explicit http_server(http_limits limits = {});
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Binds HOST:PORT (port 0: a free one) and listens; false with the
    // reason in ERROR ("address in use" where another socket listens).
    bool listen(const std::string& host, int port, std::string& error);
    // The port listened on.
    int port() const { return m_port; }
    // Serves until stop(), or false with the reason when it cannot go on.
    bool serve(const http_handler& handler, std::string& error);
    // Ends serve() from any thread, also before it started.
    void stop();

private:
    using clock = std::chrono::steady_clock;
    enum class phase { reading, writing, draining };
    struct connection {
        int fd = -1;
        phase state = phase::reading;
        std::string in;
        std::size_t searched = 0;  // how far in has been searched for the head's end
        std::string out;
        std::size_t written = 0;
        unsigned events = 0;  // what epoll watches for
        clock::time_point deadline;
        std::list<connection>::iterator self;
    };

    void accept_pending(clock::time_point now, std::string& error, bool& failed);
    void on_readable(connection& c, const http_handler& handler, clock::time_point now);
    void respond(connection& c, const http_response& response, bool head_only,
                 clock::time_point now);
    void send_pending(connection& c, clock::time_point now);
    void expire(clock::time_point now);
    void watch(connection& c, unsigned events);
    void set_deadline(connection& c, clock::time_point deadline);
    void evict_one();
    void finish(connection& c);
    int wait_ms(clock::time_point now) const;

    http_limits m_limits;
    int m_listener = -1;
    int m_epoll = -1;
    int m_stop = -1;  // an eventfd
    int m_setup_error = 0;
    int m_port = 0;
    std::list<connection> m_connections;  // oldest first
    std::list<connection> m_finished;     // closed in this round of events, freed after it
    clock::time_point m_next_expiry = clock::time_point::max();
    clock::time_point m_accept_resumes = clock::time_point::min();
};

}  // namespace zel_exporter
