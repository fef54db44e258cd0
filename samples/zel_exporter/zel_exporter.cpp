// zel_exporter: the time provider's status for Prometheus, served on
// /metrics and, if asked, written for node_exporter's textfile collector.
//
//   zel_exporter [--settings default|precise|continuous-ticks]
//                [--listen HOST:PORT | --listen none] [--textfile PATH]
//                [--interval SECONDS] [--no-bound] [--assumed-bound SECONDS]
//                [--chrony-port PORT] [--once] [--help]
//
// Port 0 takes a free port; the address listened on is printed on standard
// output either way. Ctrl-C or SIGTERM stops it. It asks for the error
// bound unless told not to, so that its page carries the bound's series.
#include <signal.h>
#include <time.h>
#include <unistd.h>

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

#include <zel/openmetrics.hpp>
#include <zel/settings.hpp>
#include <zel/time_bound.hpp>
#include <zel/time_provider.hpp>

#include "http_server.hpp"
#include "negotiation.hpp"

namespace {

// Command-line arguments become one options value, and main configures the time provider from it
// before first asking for the provider. The main thread then runs a timer loop: it rewrites the
// textfile, retries a failed calibration, and between the two sleeps in a wait for stop signals.
// HTTP requests are answered on a second thread, which shares the server object and a failure flag
// with main. The stop signals must be blocked before any thread starts, and the server is stopped
// before its thread is joined. A one-shot run prints the status and returns before the server or
// the loop begins.
struct options {
    zel::settings settings;
    std::string host = "127.0.0.1";
    int port = 9835;
    bool serve = true;
    std::string textfile;
    double interval_s = 15.0;
    bool bound = true;
    double assumed_bound_s = -1;  // negative: the settings' own
    int chrony_port = 0;          // 0: the settings' own
    bool once = false;
};

const char* const usage_line =
    "usage: zel_exporter [--settings default|precise|continuous-ticks]"
    " [--listen HOST:PORT|none] [--textfile PATH] [--interval SECONDS]"
    " [--no-bound] [--assumed-bound SECONDS] [--chrony-port PORT] [--once]\n";

// Never returns, so parse can call it in the middle of a branch and the code after it may take the
// value as good.
[[noreturn]] void usage(const char* problem) {
    std::cerr << "zel_exporter: " << problem << "\n" << usage_line;
    std::exit(2);
}

// Asked for, the usage is the output: standard output and exit 0.
[[noreturn]] void help() {
    std::cout << usage_line
              << "\nServes the status of zel's time provider on /metrics, for Prometheus.\n"
                 "\n"
                 "  --settings NAME     default (the default), precise or continuous-ticks\n"
                 "  --listen HOST:PORT  the address to serve, 127.0.0.1:9835 unless given;\n"
                 "                      port 0 takes a free one, [::1]:PORT an IPv6 host,\n"
                 "                      none serves nothing (then --textfile is needed)\n"
                 "  --textfile PATH     also write the status for node_exporter's textfile\n"
                 "                      collector, replacing PATH whole each time\n"
                 "  --interval SECONDS  between two writes of --textfile (0.1 to 86400,\n"
                 "                      default 15)\n"
                 "  --no-bound          leave the error bound out: the daemon is not read,\n"
                 "                      and no zel_time_bound_* series is served\n"
                 "  --assumed-bound SECONDS\n"
                 "                      the bound to assume where no source gives one\n"
                 "                      (status assumed; default 0: none, status unknown)\n"
                 "  --chrony-port PORT  chrony's command port on 127.0.0.1 (default 323)\n"
                 "  --once              print the status once and exit\n"
                 "  -h, --help          this text\n"
                 "\n"
                 "The address listened on is printed on standard output. SIGINT or SIGTERM\n"
                 "stops it (exit 0). A bad argument exits 2; an address it cannot listen on,\n"
                 "or a textfile it cannot write, exits 1.\n";
    // Output is buffered, so a write that fails, on a full disk say, may show only at the flush;
    // the stream is tested after it.
    std::cout.flush();
    std::exit(std::cout ? 0 : 1);
}

// Arguments are taken left to right, and the first bad one, or --help, ends the process there. An
// options value that is returned has passed every range check below.
options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like, dashes included, and moves the loop's
        // own index on so that it is not parsed again as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--settings") {
            // Each name replaces the settings whole, so a figure stored in them earlier would be
            // lost. That is why the assumed bound and chrony's port wait in fields of their own
            // until the loop is over.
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
            // The last colon splits host from port, since an IPv6 host has colons itself:
            // [::1]:9835 gives [::1] and 9835.
            const std::size_t colon = address.rfind(':');
            char* end = nullptr;
            const long port = colon == std::string::npos
                                  ? -1
                                  : std::strtol(address.c_str() + colon + 1, &end, 10);
            // The order of the tests matters: without a colon, end is still null, and the first
            // test keeps it from being read. A port such as 98x leaves end at the x and is
            // refused; one too large for a long is clamped by strtol and fails the range.
            if (colon == std::string::npos || colon == 0 || *end || port < 0 || port > 65535) {
                usage(("not HOST:PORT: " + address).c_str());
            }
            o.host = address.substr(0, colon);
            // [::1]:9835 names an IPv6 host.
            if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
                // For [::1], five characters long, this keeps the three from index 1, ::1. The
                // function address() puts the brackets back for messages.
                o.host = o.host.substr(1, o.host.size() - 2);
            }
            o.port = static_cast<int>(port);
        } else if (arg == "--textfile") {
            o.textfile = value();
        } else if (arg == "--interval") {
            const std::string text = value();
            char* end = nullptr;
            o.interval_s = std::strtod(text.c_str(), &end);
            // Written as a negated range so that NaN, which strtod accepts as text, is refused
            // too. Empty text reads as 0 and falls below 0.1.
            if (*end || !(o.interval_s >= 0.1 && o.interval_s <= 86400)) {
                usage(("--interval takes seconds from 0.1 to 86400, not " + text).c_str());
            }
        } else if (arg == "--no-bound") {
            o.bound = false;
        } else if (arg == "--assumed-bound") {
            const std::string text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            // Empty text needs its own test here: strtod turns it into 0, which this range allows.
            if (text.empty() || *end || !(seconds >= 0 && seconds <= 86400)) {
                usage(("--assumed-bound takes seconds from 0 to 86400, not " + text).c_str());
            }
            o.assumed_bound_s = seconds;
        } else if (arg == "--chrony-port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || port < 1 || port > 65535) {
                usage(("--chrony-port takes a port from 1 to 65535, not " + text).c_str());
            }
            o.chrony_port = static_cast<int>(port);
        } else if (arg == "--once") {
            o.once = true;
        } else if (arg == "--help" || arg == "-h") {
            help();
        } else {
            usage(("unknown argument: " + arg).c_str());
        }
    }
    // A run with --once prints to standard output, so it needs neither an address nor a textfile.
    if (!o.once && !o.serve && o.textfile.empty()) usage("--listen none needs --textfile");
    // After --settings, wherever that came.
    if (o.assumed_bound_s >= 0) o.settings.error_bound.assumed_seconds = o.assumed_bound_s;
    // Zero can stand for "not given" because --chrony-port refuses 0. The assumed bound may be 0,
    // so its mark is a negative number.
    if (o.chrony_port) o.settings.error_bound.chrony_port = o.chrony_port;
    return o;
}

// Makes the provider; false, with the reason on standard error, when this
// machine cannot be calibrated now (the next try may succeed). Asking for the
// bound once has the tuner read its source from then on.
bool make_provider(bool bound) {
    // The query for the bound is inside the try as well, so an exception from it also counts as a
    // failed attempt.
    try {
        const zel::time_provider& provider = zel::time_provider::instance();
        if (bound) {
            zel::time_bound ignored;
            provider.get_time_bound(&ignored);
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "zel_exporter: the time provider is not calibrated: " << e.what() << "\n";
        return false;
    }
}

// Replaces PATH as a whole: node_exporter never reads half a file.
bool write_textfile(const std::string& path, bool& reported) {
    // The temporary file lies beside PATH, so the rename stays within one directory and swaps the
    // file in one step. The caller keeps the reported flag between calls: a run of failures prints
    // one message, not one at every interval.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        zel::write_metrics(out, zel::time_provider::status(), zel::metrics_format::prometheus_text);
        // Closed before the test, because buffered text may reach the disk only now and a full
        // disk would otherwise go unseen. On failure PATH keeps its last good contents.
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
    // A success arms the message again, so a later failure is reported afresh.
    reported = false;
    return true;
}

// Deadlines are kept on the monotonic clock, so setting the system's time neither hurries nor
// delays them.
double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// How long to wait for a stop signal: until the next piece of work is due.
timespec wait_for(double seconds) {
    // Work that is overdue gives a negative wait, which sigtimedwait would not accept. Zero makes
    // it look for a pending signal and return at once; the negated test catches NaN too.
    if (!(seconds > 0)) seconds = 0;
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    // The fraction left after the whole seconds: 2.75 gives 2 s and 750000000 ns, so tv_nsec stays
    // below a second.
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    return t;
}

// HOST:PORT as an address is written, with an IPv6 host in brackets.
std::string address(const std::string& host, int port) {
    // Host names and IPv4 addresses hold no colon, so one marks an IPv6 host: ::1 with 9835
    // becomes [::1]:9835.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Runs on the server's thread, perhaps while main writes the textfile; it keeps no state of its
// own between requests.
zel_exporter::http_response answer(const zel_exporter::request_head& request) {
    if (request.path == "/metrics") {
        // The one negotiated format picks both the body and its content type, so the two always
        // agree.
        const zel::metrics_format format = zel_exporter::negotiate(request.accept.c_str());
        std::ostringstream body;
        zel::write_metrics(body, zel::time_provider::status(), format);
        return {200, zel::metrics_content_type(format), body.str()};
    }
    if (request.path == "/") {
        return {200, "text/html; charset=utf-8",
                "<html><head><title>zel_exporter</title></head><body>"
                "<p>zel's time provider: <a href=\"/metrics\">/metrics</a></p></body></html>\n"};
    }
    return {404, {}, {}};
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
    // A new thread inherits its creator's signal mask, so this has to come before the provider is
    // made. A signal that arrives during calibration stays pending until the loop's first wait
    // takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        // Rejected settings end the run with 2, like a bad argument. A failed calibration just
        // below does not end it: the status is still served or written while the loop retries.
        zel::time_provider::configure(o.settings);
    } catch (const std::exception& e) {
        std::cerr << "zel_exporter: " << e.what() << "\n";
        return 2;
    }
    bool made = make_provider(o.bound);

    if (o.once) {
        // The tuner reads the bound's source within a second or so of the
        // first ask: up to 2 s for a source to show, else the page says
        // unknown.
        const double until = monotonic_seconds() + 2.0;
        // Without a provider or a wanted bound there is nothing to wait for, and the page is
        // printed at once. Otherwise the status is polled every 20 ms, about a hundred times at
        // most.
        while (made && o.bound &&
               zel::time_provider::status().bound_from == zel::bound_source::none &&
               monotonic_seconds() < until) {
            const timespec pause{0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        zel::write_metrics(std::cout, zel::time_provider::status(),
                           zel::metrics_format::prometheus_text);
        std::cout.flush();
        return std::cout ? 0 : 1;
    }

    zel_exporter::http_server server;
    std::thread serving;
    std::atomic<bool> serving_failed{false};
    if (o.serve) {
        std::string error;
        if (!server.listen(o.host, o.port, error)) {
            std::cerr << "ERROR: cannot listen on " << address(o.host, o.port) << ": " << error
                      << "\n";
            // No serving thread exists yet, so returning here leaves nothing to join.
            return 1;
        }
        // The server's own port is printed, not the one asked for, which may have been 0.
        // std::endl flushes, so a script reading a pipe sees the address at once.
        std::cout << "listening on " << address(o.host, server.port()) << std::endl;
        // The thread holds references to locals of main, so main must join it before returning.
        serving = std::thread([&server, &serving_failed] {
            std::string error;
            if (!server.serve(answer, error)) {
                std::cerr << "ERROR: cannot serve /metrics: " << error << "\n";
                serving_failed = true;
                // The signal goes to the whole process, where it is blocked, so it stays pending
                // until main's sigtimedwait takes it, even if main is busy writing at that moment.
                kill(getpid(), SIGTERM);  // ends the wait below
            }
        });
    }

    bool reported = false;
    const double retry_s = 5.0;
    double next_textfile = monotonic_seconds();
    // The first textfile is due at once, but calibration was tried a moment ago, so its retry
    // waits a full 5 s.
    double next_retry = next_textfile + retry_s;
    int code = 0;
    for (;;) {
        const double now = monotonic_seconds();
        if (!o.textfile.empty() && now >= next_textfile) {
            // One failed write makes the final exit code 1, even if later writes succeed.
            if (!write_textfile(o.textfile, reported)) code = 1;
            // Moves the deadline to the next multiple of the interval after now, so that slow
            // writes add no drift and missed slots are skipped. With 15 s and a deadline of 100, a
            // write begun at 100.2 gives 115, and one begun at 147 gives floor(47/15 + 1) = 4
            // steps, so 160.
            next_textfile += o.interval_s * std::floor((now - next_textfile) / o.interval_s + 1);
        }
        if (!made && now >= next_retry) {
            made = make_provider(o.bound);
            // Counted from the end of the attempt, so a slow calibration is still followed by a
            // full pause.
            next_retry = monotonic_seconds() + retry_s;
        }
        // With no textfile, nothing is due: the loop wakes once an hour and goes round, unless a
        // retry comes sooner.
        double due = o.textfile.empty() ? now + 3600 : next_textfile;
        if (!made && next_retry < due) due = next_retry;
        const timespec timeout = wait_for(due - monotonic_seconds());
        // A timeout or an interruption returns -1, and the loop goes round and works out afresh
        // what is due.
        const int signal_number = sigtimedwait(&stop_signals, nullptr, &timeout);
        if (signal_number == SIGINT || signal_number == SIGTERM) break;
    }

    // Without a server the thread was never started, and joining it would throw. The stop comes
    // first because join waits for serve to return.
    if (o.serve) {
        server.stop();
        serving.join();
    }
    return serving_failed ? 1 : code;
}
