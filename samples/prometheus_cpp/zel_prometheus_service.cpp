// A service that serves its own metrics with prometheus-cpp, and zel's
// beside them: its registry and zel's collectable on one Exposer.
//
//   zel_prometheus_service [--settings default|precise|continuous-ticks]
//                          [--listen ADDRESS:PORT]
//
// It listens on 127.0.0.1:0 (a free port) unless told otherwise, prints the
// address it took, and serves /metrics until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <zel/prometheus.hpp>
#include <zel/settings.hpp>
#include <zel/time_bound.hpp>
#include <zel/time_provider.hpp>

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: zel_prometheus_service [--settings default|precise|continuous-ticks] "
                 "[--listen ADDRESS:PORT]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zel::settings settings;
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("no value for " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--listen") {
            listen = value;
        } else if (arg == "--settings" && value == "default") {
            settings = zel::settings{};
        } else if (arg == "--settings" && value == "precise") {
            settings = zel::settings::precise();
        } else if (arg == "--settings" && value == "continuous-ticks") {
            settings = zel::settings::continuous_ticks();
        } else {
            return usage(("unknown argument: " + arg + " " + value).c_str());
        }
    }

    // Wait for the stopping signals in this thread alone: the exposer's
    // threads, started after, inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    zel::time_provider::configure(settings);
    // A service that orders its records by time asks for the error bound:
    // from then on its page carries the bound's series too.
    zel::time_bound bound;
    zel::time_provider::instance().get_time_bound(&bound);

    // The service's own series.
    auto registry = std::make_shared<prometheus::Registry>();
    prometheus::BuildCounter()
        .Name("service_requests_total")
        .Help("Requests the service answered.")
        .Register(*registry)
        .Add({{"path", "/orders"}})
        .Increment(3);
    prometheus::BuildGauge()
        .Name("service_queue_length")
        .Help("Requests waiting.")
        .Register(*registry)
        .Add({})
        .Set(2);
    auto zel_metrics = std::make_shared<zel::prometheus_collectable>();

    try {
        prometheus::Exposer exposer(listen);
        exposer.RegisterCollectable(registry);
        exposer.RegisterCollectable(zel_metrics);
        const std::string host = listen.substr(0, listen.rfind(':'));
        std::printf("listening on %s:%d\n", host.c_str(), exposer.GetListeningPorts().at(0));
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop, &signal_number);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: cannot listen on %s: %s\n", listen.c_str(), e.what());
        return 1;
    }
    return 0;
}
