// The error bound against a real chrony, end to end: the pieces that the
// test and the bound's table share. True UTC is the real system clock plus
// a scripted offset; this process and chrony both run under the slew shim,
// so that the system clock they see is stepped and slewed away from it and
// back; a feeder gives chrony the truth through its shared-memory
// reference; threads query the bound and compare it with the truth read
// from the real clock right before and right after each query.
#pragma once

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zel/settings.hpp>
#include <zel/time_bound.hpp>
#include <zel/time_provider.hpp>

#include "chrony_daemon.hpp"
#include "ntp_shm_writer.hpp"
#include "zel/internal/platform/unix/chrony_client.hpp"

namespace zel_test {
namespace bound_e2e {

// The real system clock, ns since 1970: the kernel's own call, which the
// shim does not see.
inline std::int64_t real_ns() noexcept {
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The system clock as this process sees it (through the shim).
inline std::int64_t system_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::int64_t raw_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The script, in seconds from its start. UTC - system clock is +250 us,
// then the system clock's rate falls 5 ppm behind and comes back (a
// trapezoid: 4 s to get there, 2 s held, 4 s back; inside the 15 ppm the
// bound assumes, and no faster than a daemon can follow: a rate that
// changed at once would be no more physical than a jump of the
// reference), which leaves the offset at +280 us. At `step_at` the system
// clock is set 2 ms ahead, as a set nobody announces: wrong until chrony
// has measured it. From `slew_at` it is slewed back at -500 ppm, as a
// daemon slews, toward the truth, which it reaches exactly.
struct timeline {
    double ramp_at = 14;
    double ramp_seconds = 10;
    double ramp_edge_seconds = 4;
    double ramp_ppm = 5;
    double constant_ns = 250000;
    double step_at = 26;
    double step_ns = 2000000;
    double slew_at = 34;
    double slew_ppm = -500;
    double feed_until = 40;  // then the reference falls silent

    double ramp_total_ns() const { return ramp_ppm * (ramp_seconds - ramp_edge_seconds) * 1e3; }
    double slew_seconds() const {
        return -(step_ns - constant_ns - ramp_total_ns()) / (slew_ppm * 1e3);
    }
    double slew_until() const { return slew_at + slew_seconds(); }
    // The shim's schedule for the steps and slews of the system clock.
    std::string shim_schedule() const {
        return "0:" + std::to_string(step_at) + ",step:" + std::to_string(step_ns) +
               ",0:" + std::to_string(slew_at - step_at) + "," + std::to_string(slew_ppm) + ":" +
               std::to_string(slew_seconds()) + ",0:100000";
    }
    // UTC - real clock at `seconds` into the script: the rate's trapezoid,
    // integrated.
    double truth_offset_ns(double seconds) const {
        const double into = std::min(std::max(seconds - ramp_at, 0.0), ramp_seconds);
        const double edge = ramp_edge_seconds;
        double ppm_seconds = 0;
        if (into <= edge) {
            ppm_seconds = into * into / (2 * edge);
        } else if (into <= ramp_seconds - edge) {
            ppm_seconds = edge / 2 + (into - edge);
        } else {
            const double left = ramp_seconds - into;
            ppm_seconds = ramp_seconds - edge - left * left / (2 * edge);
        }
        return constant_ns + ramp_ppm * ppm_seconds * 1e3;
    }
};

// Where the script stands: its start on the real clock.
struct script {
    timeline t;
    std::int64_t start_real_ns = 0;

    double seconds_at(std::int64_t real) const {
        return static_cast<double>(real - start_real_ns) * 1e-9;
    }
    std::int64_t truth_ns(std::int64_t real) const {
        return real + std::llround(t.truth_offset_ns(seconds_at(real)));
    }
};

// The phases a sample falls in, by the time it was taken.
enum phase : int { constant, ramp, after_step, slew, after_slew, holdover, phase_count };
inline const char* phase_name(int p) {
    static const char* const names[] = {"constant", "ramp",       "after step",
                                        "slew",     "after slew", "holdover"};
    return names[p];
}
inline phase phase_at(const timeline& t, double seconds) {
    if (seconds < t.ramp_at) return constant;
    if (seconds < t.step_at) return ramp;
    if (seconds < t.slew_at) return after_step;
    if (seconds < t.slew_until()) return slew;
    if (seconds < t.feed_until) return after_slew;
    return holdover;
}

// Feeds chrony's reference four times a poll: the system clock's reading
// (through the shim, as chrony reads it) and the truth of the same instant.
class feeder {
public:
    feeder(ntp_shm_writer& w, const script& s) : m_writer(w), m_script(s) {}
    ~feeder() { stop(); }
    void start() {
        m_on = true;
        m_thread = std::thread([this] {
            while (m_on) {
                const std::int64_t before = real_ns();
                const std::int64_t system = system_ns();
                const std::int64_t after = real_ns();
                if (m_script.seconds_at(after) >= m_script.t.feed_until) break;
                m_writer.write_sample(system, m_script.truth_ns(before + (after - before) / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void stop() {
        m_on = false;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    ntp_shm_writer& m_writer;
    const script& m_script;
    std::atomic<bool> m_on{false};
    std::thread m_thread;
};

inline std::int64_t unix_ns_of(const zel::FILETIME& ft) {
    const std::uint64_t units =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<std::int64_t>(units) - 116444736000000000LL) * 100;
}

// One thread's tally, by phase.
struct tally {
    std::int64_t samples[phase_count] = {};
    std::int64_t held[phase_count] = {};    // samples that gave an interval
    std::int64_t missed[phase_count] = {};  // intervals that missed the truth
    std::int64_t violations = 0;
    std::int64_t went_back = 0;  // earliest below an earlier one
    std::vector<float> half_ns[phase_count];
    std::int64_t first_violation_at_ns = -1;
    double first_violation_by_ns = 0;  // how far truth lay outside

    void add(const tally& o) {
        for (int p = 0; p < phase_count; ++p) {
            samples[p] += o.samples[p];
            held[p] += o.held[p];
            missed[p] += o.missed[p];
            half_ns[p].insert(half_ns[p].end(), o.half_ns[p].begin(), o.half_ns[p].end());
        }
        violations += o.violations;
        went_back += o.went_back;
        if (first_violation_at_ns < 0) {
            first_violation_at_ns = o.first_violation_at_ns;
            first_violation_by_ns = o.first_violation_by_ns;
        }
    }
    std::int64_t total_held() const {
        std::int64_t n = 0;
        for (auto h : held) n += h;
        return n;
    }
};

// Threads that query the bound until told to stop, in bursts with short
// sleeps between (the machine is shared). Each sample brackets its query
// with the real clock, so that the truth compared is the truth at some
// instant between the two reads; and it reads the largest earliest any
// thread has seen before its query began, which its own may not be below.
class samplers {
public:
    // Bursts of 200 queries, `pause_ms` apart.
    samplers(const script& s, int threads, bool keep_widths, int pause_ms)
        : m_script(s),
          m_tallies(static_cast<std::size_t>(threads)),
          m_keep(keep_widths),
          m_pause(pause_ms) {}
    ~samplers() { stop(); }

    void start() {
        m_on = true;
        for (std::size_t i = 0; i < m_tallies.size(); ++i)
            m_threads.emplace_back([this, i] { run(m_tallies[i]); });
    }
    void stop() {
        m_on = false;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }
    tally merged() const {
        tally all;
        for (const auto& t : m_tallies) all.add(t);
        return all;
    }

private:
    void run(tally& mine) {
        const zel::time_provider& provider = zel::time_provider::instance();
        std::int64_t my_last = 0;
        while (m_on) {
            for (int i = 0; i < 200; ++i) {
                const std::int64_t seen = m_largest.load(std::memory_order_acquire);
                zel::time_bound b;
                const std::int64_t before = real_ns();
                const bool held = provider.get_time_bound(&b);
                const std::int64_t after = real_ns();
                const int p = phase_at(m_script.t, m_script.seconds_at(before));
                ++mine.samples[p];
                if (!held) continue;
                ++mine.held[p];
                const std::int64_t earliest = unix_ns_of(b.earliest);
                const std::int64_t latest = unix_ns_of(b.latest);
                if (m_keep) mine.half_ns[p].push_back(static_cast<float>(latest - earliest) * 0.5f);
                const std::int64_t low = m_script.truth_ns(before);
                const std::int64_t high = m_script.truth_ns(after);
                if (earliest > high || latest < low) {
                    ++mine.missed[p];
                    if (mine.violations++ == 0) {
                        mine.first_violation_at_ns = before - m_script.start_real_ns;
                        mine.first_violation_by_ns =
                            static_cast<double>(earliest > high ? earliest - high : latest - low);
                    }
                }
                if (earliest < seen || earliest < my_last) ++mine.went_back;
                my_last = earliest;
                std::int64_t largest = seen;
                while (earliest > largest && !m_largest.compare_exchange_weak(
                                                 largest, earliest, std::memory_order_acq_rel)) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_pause));
        }
    }

    const script& m_script;
    std::vector<tally> m_tallies;
    const bool m_keep;
    const int m_pause;
    std::atomic<bool> m_on{false};
    std::atomic<std::int64_t> m_largest{0};
    std::vector<std::thread> m_threads;
};

// What a watcher saw at one instant: zel's status and half-width, and
// chrony's own figure, read with zel's client between two queries.
struct observation {
    double seconds = 0;
    zel::bound_status status = zel::bound_status::unknown;
    double half_ns = 0;
    bool daemon_answered = false;
    double daemon_bound_ns = 0;  // |correction| + root delay / 2 + root dispersion
    double truth_ahead_ns = 0;   // UTC - system clock, when chrony was asked
};

inline observation observe(const script& s, const zel::time_provider& provider,
                           std::uint16_t chrony_port) {
    namespace native = zel::internal::native;
    observation o;
    o.seconds = s.seconds_at(real_ns());
    zel::time_bound first, second;
    const bool held = provider.get_time_bound(&first);
    native::chrony_endpoint at;
    at.port = chrony_port;
    const std::int64_t real = real_ns();
    o.truth_ahead_ns = static_cast<double>(s.truth_ns(real) - system_ns());
    const native::chrony_answer a = native::ask_chrony_tracking(at, native::next_chrony_sequence());
    const bool held_after = provider.get_time_bound(&second);
    o.status = second.status;
    if (held && held_after) {
        o.half_ns = static_cast<double>(unix_ns_of(first.latest) - unix_ns_of(first.earliest) +
                                        unix_ns_of(second.latest) - unix_ns_of(second.earliest)) /
                    4;
    }
    if (a.outcome == native::chrony_outcome::answered && a.report.leap_status != 3) {
        o.daemon_answered = true;
        o.daemon_bound_ns = (std::fabs(a.report.current_correction) + a.report.root_delay / 2 +
                             a.report.root_dispersion) *
                            1e9;
    }
    return o;
}

// The shim's start, in CLOCK_MONOTONIC_RAW ns, for the process run under
// it (its schedule's start too).
constexpr const char* start_variable = "ZEL_BOUND_E2E_START_NS";

// Sets this process's environment for a child under the shim at `shim`,
// its schedule starting now.
inline void preload_shim(const std::string& shim, const std::string& schedule) {
    std::string preload = shim;
    if (const char* others = std::getenv("LD_PRELOAD"); others && *others)
        preload += std::string(":") + others;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZEL_SLEW_SCHEDULE", schedule.c_str(), 1);
    const std::string now = std::to_string(raw_ns());
    setenv(start_variable, now.c_str(), 1);
    setenv("ZEL_SLEW_START_NS", now.c_str(), 1);
}

// The shim in this process, when it is preloaded.
inline bool shim_loaded() {
    return dlsym(RTLD_DEFAULT, "zel_slew_shim_phases") != nullptr;
}

// The value at quantile q of v (sorted here); 0 when empty.
template <class T>
double quantile(std::vector<T>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[at]);
}

// The world of a process under the shim: the script started when
// start_variable says, a reference and chrony over it, and the provider
// made with the settings given and chrony's port.
class world {
public:
    explicit world(const timeline& t) {
        const char* start = std::getenv(start_variable);
        const std::int64_t start_raw = start ? std::atoll(start) : raw_ns();
        m_script.t = t;
        m_script.start_real_ns = real_ns() - (raw_ns() - start_raw);
    }

    // Empty when all is up, else what failed.
    std::string start(zel::settings s, const std::string& chrony) {
        if (!shim_loaded()) return "the slew shim is not loaded";
        m_writer = std::make_unique<zel_test::ntp_shm_writer>(100 + getpid() % 800);
        if (!m_writer->ready()) return "no free NTP shared-memory unit";
        m_feeder = std::make_unique<feeder>(*m_writer, m_script);
        m_feeder->start();
        const std::string failed = m_daemon.start(chrony, m_writer->unit());
        if (!failed.empty()) return failed;
        s.error_bound.chrony_port = m_daemon.port();
        zel::time_provider::configure(s);
        zel::time_provider::instance();
        return {};
    }

    double seconds() const { return m_script.seconds_at(real_ns()); }
    observation observe() const {
        return bound_e2e::observe(m_script, zel::time_provider::instance(), m_daemon.port());
    }
    const bound_e2e::script& truth_script() const { return m_script; }
    zel_test::chrony_daemon& daemon() { return m_daemon; }

    // Observes every 50 ms until `done` says so or `limit` seconds of the
    // script have passed; all that was seen.
    template <class Done>
    std::vector<observation> watch_until(double limit, Done done) {
        std::vector<observation> seen;
        while (seconds() < limit) {
            seen.push_back(observe());
            if (done(seen.back())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

private:
    bound_e2e::script m_script;
    std::unique_ptr<zel_test::ntp_shm_writer> m_writer;
    std::unique_ptr<feeder> m_feeder;
    zel_test::chrony_daemon m_daemon;
};

}  // namespace bound_e2e
}  // namespace zel_test
