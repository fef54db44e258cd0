// zel_bound_e2e: the error bound against a real chrony, run with -x over a
// reference this program feeds with the truth, through the phases of the
// end-to-end test (a constant offset, a ramp of the clock's rate, a set of
// the system clock, a slew back, then a silent reference), with
// settings::precise(). It prints, for each phase, the interval's half-width
// beside chrony's own figure (|correction| + root delay / 2 + root
// dispersion, read with zel's client between two queries), the samples
// whose interval missed the truth, and the tuner thread's share of a core.
//
//   ZEL_CHRONY_DAEMON=build/chrony/usr/sbin/chronyd zel_bound_e2e
//
// It runs itself again under the slew shim built beside it, which it
// preloads into chrony as well; the real system clock is never touched.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <zel/settings.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "accuracy_tuner_cpu.hpp"
#include "beside_executable.hpp"
#include "bound_scenario.hpp"

namespace e2e = zel_test::bound_e2e;

namespace {

struct phase_figures {
    std::vector<double> zel_ns, daemon_ns, excess_ns;
    long long daemon_missed = 0;  // chrony's own figure below |UTC - system clock|
};

int run(const char* chrony) {
    const e2e::timeline t;
    e2e::world w(t);
    zel::settings s = zel::settings::precise();
    s.error_bound.stale_after_seconds = 4;
    s.error_bound.holdover_seconds = 4;
    accuracy::tuner_reports reports;
    const double made_at = w.seconds();
    const std::string failed = w.start(s, chrony);
    if (!failed.empty()) {
        std::fprintf(stderr, "zel_bound_e2e: %s\n", failed.c_str());
        return 1;
    }
    zel::time_provider& provider = zel::time_provider::instance();
    const auto reports_id =
        provider.get_statistics().add_monitor_callback(accuracy::on_tuning_round, &reports);
    // The peer: the tuner's first seconds, before any query asks for the
    // bound, so that nothing reads chrony.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const pid_t tuner_early = reports.tid.load();
    const double cpu_unasked = tuner_early > 0 ? accuracy::thread_cpu_seconds(tuner_early) : -1;
    const double unasked_for = w.seconds() - made_at;
    e2e::samplers threads(w.truth_script(), 4, true, 10);
    threads.start();
    bool silent = false;
    const auto seen = w.watch_until(t.feed_until + 40, [&](const e2e::observation& o) {
        if (o.seconds >= t.feed_until && o.status == zel::bound_status::unknown) silent = true;
        return silent && o.seconds >= t.feed_until + 2;
    });
    threads.stop();
    const double wall = w.seconds() - made_at;
    const pid_t tuner = reports.tid.load();
    const double tuner_cpu = tuner > 0 ? accuracy::thread_cpu_seconds(tuner) : -1;
    provider.get_statistics().remove_monitor_callback(reports_id);
    e2e::tally all = threads.merged();

    phase_figures by[e2e::phase_count];
    for (const auto& o : seen) {
        if (!zel::bound_holds(o.status) || !o.daemon_answered) continue;
        phase_figures& f = by[e2e::phase_at(t, o.seconds)];
        f.zel_ns.push_back(o.half_ns);
        f.daemon_ns.push_back(o.daemon_bound_ns);
        f.excess_ns.push_back(o.half_ns - o.daemon_bound_ns);
        if (std::fabs(o.truth_ahead_ns) > o.daemon_bound_ns) ++f.daemon_missed;
    }
    std::printf("zel_bound_e2e: settings::precise(), drift 15 ppm, chrony 4 polls a second\n");
    std::printf("%-11s %9s %9s %10s %10s %10s %10s %10s %10s %10s %7s %s\n", "phase", "samples",
                "interval", "zel p50", "zel p99", "chrony p50", "chrony p99", "zel-c min",
                "zel-c p50", "zel-c p99", "missed", "chrony missed");
    for (int p = 0; p < e2e::phase_count; ++p) {
        phase_figures& f = by[p];
        const std::size_t asked = f.daemon_ns.size();
        std::printf(
            "%-11s %9lld %9lld %8.1fus %8.1fus %8.1fus %8.1fus %8.2fus %8.2fus %8.2fus "
            "%7lld %lld/%zu\n",
            e2e::phase_name(p), static_cast<long long>(all.samples[p]),
            static_cast<long long>(all.held[p]), e2e::quantile(all.half_ns[p], 0.5) * 1e-3,
            e2e::quantile(all.half_ns[p], 0.99) * 1e-3, e2e::quantile(f.daemon_ns, 0.5) * 1e-3,
            e2e::quantile(f.daemon_ns, 0.99) * 1e-3, e2e::quantile(f.excess_ns, 0.0) * 1e-3,
            e2e::quantile(f.excess_ns, 0.5) * 1e-3, e2e::quantile(f.excess_ns, 0.99) * 1e-3,
            static_cast<long long>(all.missed[p]), f.daemon_missed, asked);
    }
    std::printf(
        "samples %lld with an interval, %lld outside the truth, %lld with earliest "
        "going back\n",
        static_cast<long long>(all.total_held()), static_cast<long long>(all.violations),
        static_cast<long long>(all.went_back));
    if (tuner_cpu >= 0 && cpu_unasked >= 0 && tuner == tuner_early) {
        std::printf(
            "tuner thread: %.4f %% of a core in the first %.1f s, before the bound was "
            "asked for; %.4f %% in the %.1f s after, with chrony read; %lld rounds\n",
            100 * cpu_unasked / unasked_for, unasked_for,
            100 * (tuner_cpu - cpu_unasked) / (wall - unasked_for), wall - unasked_for,
            static_cast<long long>(reports.rounds.load()));
    } else {
        std::printf("tuner thread: no round reported, its CPU unknown\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* chrony = std::getenv("ZEL_CHRONY_DAEMON");
    if (!chrony || access(chrony, X_OK) != 0) {
        std::fprintf(stderr,
                     "zel_bound_e2e: set ZEL_CHRONY_DAEMON to chrony's daemon, extracted from "
                     "Debian's package (scripts/check.sh puts it in build/chrony)\n");
        return 2;
    }
    if (std::getenv(e2e::start_variable)) return run(chrony);
    e2e::preload_shim(path_beside_executable(ZEL_SLEW_SHIM_NAME), e2e::timeline().shim_schedule());
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::perror("zel_bound_e2e: cannot run again under the shim");
    return 2;
}
