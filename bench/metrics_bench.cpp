// What a scrape of zel_exporter's /metrics costs: starts the exporter, sends
// it requests on loopback one after another, and prints the latencies seen
// by the client and the processor time the exporter spent per request;
// then what taking the status and writing it costs in this process alone.
//
// With --slow-clients, whether a scrape is answered while that many other
// clients dribble their requests a byte a second (a slowloris): for each
// count, a fresh exporter, the slow clients, and --tries scrapes half a
// second apart, each given 5 s.
//
//   zel_metrics_bench EXPORTER [--requests N] [--settings NAME]
//   zel_metrics_bench EXPORTER --slow-clients 0,2,2000 [--tries N] [--settings NAME]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zel/openmetrics.hpp>
#include <zel/time_provider.hpp>

#include "http_client.hpp"
#include "slow_clients.hpp"

extern char** environ;

namespace {

struct exporter {
    pid_t pid = -1;
    int port = 0;
};

// Starts EXPORTER on a free loopback port and reads the port it says.
exporter start(const char* path, const char* settings) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {path, "--settings", settings, "--listen", "127.0.0.1:0", nullptr};
    exporter e;
    if (posix_spawn(&e.pid, path, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", path);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[128] = {};
    std::size_t length = 0;
    while (length + 1 < sizeof line && read(out[0], line + length, 1) == 1 &&
           line[length] != '\n') {
        ++length;
    }
    close(out[0]);
    const char* colon = std::strrchr(line, ':');
    e.port = colon ? std::atoi(colon + 1) : 0;
    if (e.port <= 0) {
        std::fprintf(stderr, "the exporter said %s\n", line);
        std::exit(1);
    }
    return e;
}

// The processor time of a process so far, user and system, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void stop(const exporter& e) {
    kill(e.pid, SIGTERM);
    int exit_status = 0;
    waitpid(e.pid, &exit_status, 0);
}

const char openmetrics_accept[] = "application/openmetrics-text;version=1.0.0";

struct row {
    const char* name;
    const char* accept;
    const char* connection;  // the Connection header asked for, if any
};

// Requests one after another, as one Prometheus server sends them.
int latency_table(const char* path, const char* settings, int requests) {
    const exporter e = start(path, settings);
    const row rows[] = {
        {"OpenMetrics, keep-alive asked", openmetrics_accept, nullptr},
        {"text 0.0.4, keep-alive asked", "text/plain;version=0.0.4", nullptr},
        {"OpenMetrics, a new connection each", openmetrics_accept, "close"},
    };
    std::printf("%d requests a row to zel_exporter --settings %s on 127.0.0.1:%d\n\n", requests,
                settings, e.port);
    std::printf("| request | p50 | p90 | p99 | p99.9 | max | exporter CPU per request |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const row& r : rows) {
        const std::string request = zel_bench::get_request("/metrics", r.accept, r.connection);
        const auto exchange = [&] {
            zel_bench::http_answer answer;
            const auto deadline = zel_bench::steady::now() + std::chrono::seconds(10);
            return zel_bench::http_exchange(e.port, request, deadline, answer) &&
                   answer.status == 200 && !answer.body.empty();
        };
        std::vector<double> us;
        us.reserve(static_cast<std::size_t>(requests));
        // A warm-up request pages the code in.
        exchange();
        const double cpu_before = cpu_seconds(e.pid);
        for (int i = 0; i < requests; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const bool answered = exchange();
            const auto end = std::chrono::steady_clock::now();
            if (!answered) {
                std::fprintf(stderr, "request %d failed\n", i);
                status = 1;
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        const double cpu = cpu_seconds(e.pid) - cpu_before;
        if (us.empty()) break;
        std::sort(us.begin(), us.end());
        std::printf("| %s | %.0f us | %.0f us | %.0f us | %.0f us | %.0f us | %.1f us |\n", r.name,
                    percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99),
                    percentile(us, 0.999), us.back(), cpu / static_cast<double>(us.size()) * 1e6);
    }
    stop(e);
    return status;
}

// The exposition alone, in this process: a status taken and written into
// a stream whose buffer is reused.
void exposition_row(int requests) {
    zel::time_provider::configure(zel::settings::precise());
    zel::time_provider::instance();
    std::ostringstream body;
    std::vector<double> us;
    for (int i = 0; i < requests; ++i) {
        body.seekp(0);
        const auto start = std::chrono::steady_clock::now();
        zel::write_metrics(body, zel::time_provider::status());
        const auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "| status() and write_metrics alone, %zu bytes | %.1f us | %.1f us | %.1f us | %.1f us "
        "| %.1f us | |\n",
        static_cast<std::size_t>(body.tellp()), percentile(us, 0.5), percentile(us, 0.9),
        percentile(us, 0.99), percentile(us, 0.999), us.back());
}

// A latency in milliseconds, or what it was when there was no answer.
std::string milliseconds(double seconds) {
    if (!std::isfinite(seconds)) return "no answer";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

// Scrapes from one well-behaved client while COUNT others dribble.
void slow_client_row(const char* path, const char* settings, int count, int tries) {
    using namespace std::chrono_literals;
    const exporter e = start(path, settings);
    const double cpu_before = cpu_seconds(e.pid);
    const auto began = zel_bench::steady::now();
    long dropped = 0, failed = 0;
    int held = 0;
    std::vector<double> seconds;
    {
        zel_bench::slow_clients crowd(e.port, count);
        // Every slow client connected and some bytes in before the first try.
        std::this_thread::sleep_for(3s);
        const std::string request = zel_bench::get_request("/metrics", openmetrics_accept, nullptr);
        auto next = zel_bench::steady::now();
        for (int i = 0; i < tries; ++i) {
            std::this_thread::sleep_until(next);
            const auto start = zel_bench::steady::now();
            zel_bench::http_answer answer;
            const bool answered = zel_bench::http_exchange(e.port, request, start + 5s, answer) &&
                                  answer.status == 200 && !answer.body.empty();
            const std::chrono::duration<double> took = zel_bench::steady::now() - start;
            seconds.push_back(answered ? took.count() : std::numeric_limits<double>::infinity());
            next = std::max(start + 500ms, zel_bench::steady::now());
        }
        held = crowd.connected();
        dropped = crowd.dropped();
        failed = crowd.failed();
    }
    const std::chrono::duration<double> span = zel_bench::steady::now() - began;
    const double cpu_share = (cpu_seconds(e.pid) - cpu_before) / span.count();
    stop(e);
    std::sort(seconds.begin(), seconds.end());
    const long within =
        std::count_if(seconds.begin(), seconds.end(), [](double s) { return s <= 1.0; });
    const long unanswered =
        std::count_if(seconds.begin(), seconds.end(), [](double s) { return !std::isfinite(s); });
    std::printf("| %d | %d | %ld (%.0f %%) | %ld | %s | %s | %s | %d | %ld | %ld | %.1f %% |\n",
                count, tries, within, 100.0 * static_cast<double>(within) / tries, unanswered,
                milliseconds(percentile(seconds, 0.5)).c_str(),
                milliseconds(percentile(seconds, 0.99)).c_str(),
                milliseconds(seconds.back()).c_str(), held, dropped, failed, 100 * cpu_share);
}

int slow_client_table(const char* path, const char* settings, const char* counts, int tries) {
    // A descriptor for each slow client.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::printf(
        "zel_exporter --settings %s: %d scrapes a row, 0.5 s apart, each given 5 s, while other "
        "clients send their request a byte a second and reconnect at their next byte when "
        "dropped\n\n",
        settings, tries);
    std::printf(
        "| slow clients | tries | answered within 1 s | not answered | p50 | p99 | max | slow "
        "connections held at the end | dropped by the exporter | connections refused | exporter "
        "CPU |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char* at = counts; *at;) {
        char* end = nullptr;
        const long count = std::strtol(at, &end, 10);
        if (end == at || count < 0 || count > 100000 || (*end && *end != ',')) {
            std::fprintf(stderr, "--slow-clients takes counts such as 0,2,2000, not %s\n", counts);
            return 2;
        }
        slow_client_row(path, settings, static_cast<int>(count), tries);
        at = *end ? end + 1 : end;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zel_metrics_bench EXPORTER [--requests N] [--settings NAME]\n"
                     "       zel_metrics_bench EXPORTER --slow-clients 0,2,2000 [--tries N] "
                     "[--settings NAME]\n");
        return 2;
    }
    int requests = 10000;
    int tries = 40;
    const char* settings = "default";
    const char* slow_clients = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--settings") == 0) settings = argv[i + 1];
        if (std::strcmp(argv[i], "--slow-clients") == 0) slow_clients = argv[i + 1];
        if (std::strcmp(argv[i], "--tries") == 0) tries = std::atoi(argv[i + 1]);
    }
    if (requests < 1 || tries < 1) return 2;
    // A client that gives up on a connection must not end the bench.
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (slow_clients) return slow_client_table(argv[1], settings, slow_clients, tries);
    const int status = latency_table(argv[1], settings, requests);
    exposition_row(requests);
    return status;
}
