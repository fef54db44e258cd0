// zel_exporter: the time provider's status for Prometheus, served on
// /metrics and, if asked, written for node_exporter's textfile collector.
//
//   zel_exporter [--settings default|precise|continuous-ticks]
//                [--listen HOST:PORT | --listen none] [--textfile PATH]
//                [--interval SECONDS] [--once]
//
// Port 0 takes a free port; the address listened on is printed on standard
// output either way. Ctrl-C or SIGTERM stops it.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include <zel/openmetrics.hpp>
#include <zel/settings.hpp>
#include <zel/time_provider.hpp>

#include "negotiation.hpp"

namespace {

struct options {
    zel::settings settings;
    std::string host = "127.0.0.1";
    int port = 9835;
    bool serve = true;
    std::string textfile;
    double interval_s = 15.0;
    bool once = false;
};

[[noreturn]] void usage(const char* problem) {
    std::cerr << "zel_exporter: " << problem
              << "\nusage: zel_exporter [--settings default|precise|continuous-ticks]"
                 " [--listen HOST:PORT|none] [--textfile PATH] [--interval SECONDS] [--once]\n";
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--settings") {
            const std::string name = value();
            if (name == "default") {
                o.settings = zel::settings{};
            } else if (name == "precise") {
                o.settings = zel::settings::precise();
            } else if (name == "continuous-ticks") {
                o.settings = zel::settings::continuous_ticks();
            } else {
                usage(("unknown settings: " + name).c_str());
            }
        } else if (arg == "--listen") {
            const std::string address = value();
            if (address == "none") {
                o.serve = false;
                continue;
            }
            const std::size_t colon = address.rfind(':');
            char* end = nullptr;
            const long port = colon == std::string::npos
                                  ? -1
                                  : std::strtol(address.c_str() + colon + 1, &end, 10);
            if (colon == std::string::npos || colon == 0 || *end || port < 0 || port > 65535) {
                usage(("not HOST:PORT: " + address).c_str());
            }
            o.host = address.substr(0, colon);
            // [::1]:9835 names an IPv6 host.
            if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
                o.host = o.host.substr(1, o.host.size() - 2);
            }
            o.port = static_cast<int>(port);
        } else if (arg == "--textfile") {
            o.textfile = value();
        } else if (arg == "--interval") {
            const std::string text = value();
            char* end = nullptr;
            o.interval_s = std::strtod(text.c_str(), &end);
            if (*end || !(o.interval_s >= 0.1 && o.interval_s <= 86400)) {
                usage(("--interval takes seconds from 0.1 to 86400, not " + text).c_str());
            }
        } else if (arg == "--once") {
            o.once = true;
        } else {
            usage(("unknown argument: " + arg).c_str());
        }
    }
    if (!o.once && !o.serve && o.textfile.empty()) usage("--listen none needs --textfile");
    return o;
}

// Makes the provider; false, with the reason on standard error, when this
// machine cannot be calibrated now (the next try may succeed).
bool make_provider() {
    try {
        zel::time_provider::instance();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "zel_exporter: the time provider is not calibrated: " << e.what() << "\n";
        return false;
    }
}

// Replaces PATH as a whole: node_exporter never reads half a file.
bool write_textfile(const std::string& path, bool& reported) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        zel::write_metrics(out, zel::time_provider::status(), zel::metrics_format::prometheus_text);
        out.close();
        if (!out) {
            if (!reported)
                std::cerr << "ERROR: " << temporary << ": " << std::strerror(errno) << "\n";
            reported = true;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (!reported) std::cerr << "ERROR: " << path << ": " << std::strerror(errno) << "\n";
        reported = true;
        std::remove(temporary.c_str());
        return false;
    }
    reported = false;
    return true;
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// How long to wait for a stop signal: until the next piece of work is due.
timespec wait_for(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);

    // The stop signals are taken by sigtimedwait below, on this thread only:
    // every thread started after this, the tuner's and the server's, keeps
    // them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        zel::time_provider::configure(o.settings);
    } catch (const std::exception& e) {
        std::cerr << "zel_exporter: " << e.what() << "\n";
        return 2;
    }
    bool made = make_provider();

    if (o.once) {
        zel::write_metrics(std::cout, zel::time_provider::status(),
                           zel::metrics_format::prometheus_text);
        std::cout.flush();
        return std::cout ? 0 : 1;
    }

    httplib::Server server;
    // Scrapes come one at a time from each Prometheus server: a few threads do.
    server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    // The headers and the body go out in two writes: with Nagle's algorithm
    // the body waits for the scraper's delayed ACK of the headers, 40 ms.
    server.set_tcp_nodelay(true);
    // An idle kept-alive connection costs cpp-httplib a wake-up every 10 ms
    // until its keep-alive timeout, half a percent of a core for a scrape a
    // second on a virtual machine; a connection per scrape costs less.
    server.set_keep_alive_max_count(1);
    server.Get("/metrics", [](const httplib::Request& request, httplib::Response& response) {
        const zel::metrics_format format =
            zel_exporter::negotiate(request.get_header_value("Accept").c_str());
        std::ostringstream body;
        zel::write_metrics(body, zel::time_provider::status(), format);
        response.set_content(body.str(), zel::metrics_content_type(format));
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<html><head><title>zel_exporter</title></head><body>"
            "<p>zel's time provider: <a href=\"/metrics\">/metrics</a></p></body></html>\n",
            "text/html; charset=utf-8");
    });
    std::thread serving;
    std::atomic<bool> listened{false};
    if (o.serve) {
        int port = o.port;
        const bool bound = port == 0 ? (port = server.bind_to_any_port(o.host.c_str())) > 0
                                     : server.bind_to_port(o.host.c_str(), port);
        if (!bound) {
            std::cerr << "ERROR: cannot listen on " << o.host << ":" << o.port << "\n";
            return 1;
        }
        const bool v6 = o.host.find(':') != std::string::npos;
        std::cout << "listening on " << (v6 ? "[" : "") << o.host << (v6 ? "]" : "") << ":" << port
                  << std::endl;
        serving = std::thread([&server, &listened] {
            server.listen_after_bind();
            listened = true;
        });
        // A stop before the server runs would be lost: it only stops a
        // running server.
        while (!server.is_running() && !listened) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool reported = false;
    const double retry_s = 5.0;
    double next_textfile = monotonic_seconds();
    double next_retry = next_textfile + retry_s;
    int code = 0;
    for (;;) {
        const double now = monotonic_seconds();
        if (!o.textfile.empty() && now >= next_textfile) {
            if (!write_textfile(o.textfile, reported)) code = 1;
            next_textfile += o.interval_s * std::floor((now - next_textfile) / o.interval_s + 1);
        }
        if (!made && now >= next_retry) {
            made = make_provider();
            next_retry = monotonic_seconds() + retry_s;
        }
        double due = o.textfile.empty() ? now + 3600 : next_textfile;
        if (!made && next_retry < due) due = next_retry;
        const timespec timeout = wait_for(due - monotonic_seconds());
        const int signal_number = sigtimedwait(&stop_signals, nullptr, &timeout);
        if (signal_number == SIGINT || signal_number == SIGTERM) break;
    }

    if (o.serve) {
        server.stop();
        serving.join();
    }
    return code;
}
