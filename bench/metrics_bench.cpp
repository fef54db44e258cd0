// What a scrape of zel_exporter's /metrics costs: starts the exporter, sends
// it requests on loopback one after another, and prints the latencies seen
// by the client and the processor time the exporter spent per request;
// then what taking the status and writing it costs in this process alone.
//
//   zel_metrics_bench EXPORTER [--requests N] [--settings NAME]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include <zel/openmetrics.hpp>
#include <zel/time_provider.hpp>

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

struct row {
    const char* name;
    const char* accept;
    bool keep_alive;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zel_metrics_bench EXPORTER [--requests N] [--settings NAME]\n");
        return 2;
    }
    int requests = 10000;
    const char* settings = "default";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--settings") == 0) settings = argv[i + 1];
    }
    if (requests < 1) return 2;

    const exporter e = start(argv[1], settings);
    const row rows[] = {
        {"OpenMetrics, keep-alive asked", "application/openmetrics-text;version=1.0.0", true},
        {"text 0.0.4, keep-alive asked", "text/plain;version=0.0.4", true},
        {"OpenMetrics, a new connection each", "application/openmetrics-text;version=1.0.0", false},
    };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%d requests a row to zel_exporter --settings %s on 127.0.0.1:%d\n\n", requests,
                settings, e.port);
    std::printf("| request | p50 | p90 | p99 | p99.9 | max | exporter CPU per request |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const row& r : rows) {
        httplib::Client client("127.0.0.1", e.port);
        client.set_keep_alive(r.keep_alive);
        client.set_tcp_nodelay(true);  // as Prometheus's client has it
        const httplib::Headers headers = {{"Accept", r.accept}};
        std::vector<double> us;
        us.reserve(static_cast<std::size_t>(requests));
        // A warm-up request opens the connection and pages the code in.
        client.Get("/metrics", headers);
        const double cpu_before = cpu_seconds(e.pid);
        for (int i = 0; i < requests; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const httplib::Result result = client.Get("/metrics", headers);
            const auto end = std::chrono::steady_clock::now();
            if (!result || result->status != 200 || result->body.empty()) {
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

    // The exposition alone, in this process: a status taken and written into
    // a stream whose buffer is reused.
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

    kill(e.pid, SIGTERM);
    int exit_status = 0;
    waitpid(e.pid, &exit_status, 0);
    return status;
}
