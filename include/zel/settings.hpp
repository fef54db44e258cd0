// How closely the time provider tracks the system clock, and where its upkeep
// runs. The defaults are the provider's own; choose others before the first
// use of the provider:
//
//     zel::time_provider::configure(zel::settings::precise());
#pragma once

#include <cstdint>

#include "internal/config.hpp"

namespace zel {

// What a sync point is measured against.
enum class sync_source : int {
    // The edges of the system clock's ticks, found by polling the system file
    // time: the provider's own way, on every system.
    tick_edges = 0,
    // The system's precise time, read between two counter readings:
    // CLOCK_REALTIME on Linux, GetSystemTimePreciseAsFileTime on Windows 8
    // and later. Where the system has none, tick edges, with a message for
    // an attached debugger.
    precise_time = 1,
};

// How the rounds keep the time on the system clock's line.
enum class tracking_mode : int {
    // A round whose drift reaches the tolerance moves the reference to a
    // fresh sync point: the time may step back by up to the tolerance.
    stepping = 0,
    // Each round steers the calibration onto the system clock's line
    // without a step; only a step of the system clock re-anchors at once.
    continuous = 1,
};

// The mode's name, as metrics show it; null for a value that names none.
constexpr const char* tracking_mode_name(tracking_mode m) noexcept {
    switch (m) {
        case tracking_mode::stepping:
            return "stepping";
        case tracking_mode::continuous:
            return "continuous";
    }
    return nullptr;
}

// settings::continuous: the earlier spelling of the mode, a switch that is
// either left alone or set on or off.
class mode_switch {
public:
    mode_switch& operator=(bool on) noexcept {
        m_state = on ? state::on : state::off;
        return *this;
    }
    // Whether it was set on.
    explicit operator bool() const noexcept { return m_state == state::on; }
    bool set() const noexcept { return m_state != state::unset; }
    friend bool operator==(mode_switch a, mode_switch b) noexcept { return a.m_state == b.m_state; }
    friend bool operator!=(mode_switch a, mode_switch b) noexcept { return !(a == b); }

private:
    enum class state : unsigned char { unset, off, on };
    state m_state = state::unset;
};

// The time with its error bound (time_bound.hpp): what it assumes, and
// where it asks. The bound is read only once a query asks for it; these
// change nothing else.
struct error_bound_settings {
    // How fast the system clock may drift from UTC while no fresh figure
    // comes, in parts per million: a hardware clock's worst case over
    // temperature, as ClockBound assumes.
    double drift_ppm = 15.0;
    // A figure whose source last measured the clock longer ago than this is
    // stale, and the status reads holdover: the interval still holds, as it
    // grows at drift_ppm. chrony's longest default poll is 1024 s.
    double stale_after_seconds = 1100.0;
    // How long holdover lasts before the status reads unknown.
    double holdover_seconds = 3600.0;
    // The bound to assume where no source this process can read gives one
    // (Windows, or a host without a daemon), in seconds; the status then
    // reads assumed. 0: none, and the status reads unknown there.
    double assumed_seconds = 0.0;
    // The UDP port of chrony's command socket on the loopback address.
    int chrony_port = 323;
};

struct settings {
    // The drift the tuner tolerates before it corrects the rate and moves its
    // reference to a fresh sync point. It works to 0.75 of this: the default
    // 50 us gives 37.5 us.
    int tolerance_us = 50;
    // The same in nanoseconds, for a tolerance under a microsecond; when
    // above 0 it replaces tolerance_us, which is then not looked at.
    int tolerance_ns = 0;
    // The thread priority at which a sync point is measured, in Windows'
    // numbers: -1 is THREAD_PRIORITY_BELOW_NORMAL. Windows only; Linux
    // leaves its threads' priorities alone.
    int sync_priority = -1;
    // The smallest relative rate error a tuning round corrects.
    double min_rate_error = 1e-7;
    // The longest and the shortest delay between two tuning rounds.
    int max_interval_ms = 10000;
    int min_interval_ms = 10;
    // The processors the synchronisation work runs on; 0 chooses all of the
    // process's processors but processor 0, which takes most interrupts.
    std::uintptr_t affinity_mask = 0;
    // Where sync points come from.
    sync_source source = sync_source::tick_edges;
    // How the rounds correct. Continuous: each round starts the new
    // calibration where the current one is now and lets it reach the system
    // clock's line over the next interval, so that the time never steps
    // back; only a step of the system clock itself re-anchors at once.
    // Stepping: each round that finds the drift beyond the tolerance moves
    // the reference to the fresh sync point, and the time steps by the drift.
    tracking_mode mode = tracking_mode::stepping;
    // The earlier spelling of the mode, so that code written for it means
    // what it did: set to true or false, it chooses the continuous or the
    // stepping mode whatever `mode` says; left alone, `mode` decides. It
    // reads true only where it was set so: ask tracking() for the mode.
    mode_switch continuous;
    // The rate fitted by least squares to the recent sync points, following
    // a slewing system clock at up to 1 % (a time daemon slews at 500 ppm),
    // instead of the drift of one round corrected by at most 10 ppm.
    bool fitted_rate = false;
    // One calibration for every process of this user on this host that
    // chooses the same settings: the first one measures and keeps it true,
    // the others map it from shared memory, are ready in microseconds and
    // agree with it to the counter count; should that one end, another
    // carries on from its calibration, and while it is stopped they answer
    // from calibrations of their own. See docs/per-host.md. Off: each
    // process keeps a calibration of its own.
    bool per_host = false;
    // What the error bound assumes, and where it asks.
    error_bound_settings error_bound;

    // The drift tolerated, in nanoseconds, whichever member gives it.
    long long tolerance_in_ns() const noexcept {
        return tolerance_ns > 0 ? tolerance_ns : 1000LL * tolerance_us;
    }

    // The mode in force, whichever member gives it: the one place that
    // reads them.
    tracking_mode tracking() const noexcept {
        if (!continuous.set()) return mode;
        return continuous ? tracking_mode::continuous : tracking_mode::stepping;
    }

    // Calls f with every member, in order, for what must see them all (the
    // shared page's digest, comparisons). A member added to the struct and
    // not here fails to compile: the binding below names each one.
    template <class F>
    void for_each_member(F&& f) const {
        const auto& [a, b, c, d, e, g, h, i, j, k, l, m, n] = *this;
        f(a), f(b), f(c), f(d), f(e), f(g), f(h), f(i), f(j), f(k), f(l), f(m), f(n);
    }

    // Time stamps within a fraction of a microsecond of the system clock:
    // sync points against the system's precise time where it has one, the
    // fitted rate, continuous correction. The first use of the provider then
    // takes milliseconds instead of half a second.
    static settings precise() noexcept {
        settings s;
        s.tolerance_us = 1;
        s.tolerance_ns = 200;
        s.min_rate_error = 0.0;
        s.source = sync_source::precise_time;
        s.mode = tracking_mode::continuous;
        s.fitted_rate = true;
        return s;
    }

    // The same tracking over tick edges alone, for a system without a
    // precise time (Windows 7): the time never steps back, and follows the
    // system clock to about a microsecond.
    static settings continuous_ticks() noexcept {
        settings s = precise();
        s.tolerance_ns = 1000;
        s.source = sync_source::tick_edges;
        return s;
    }

    // The bounds of what can work. The drift tolerated may be at most one
    // tick of the system clock (15.625 ms): beyond it the provider would be
    // no truer than the system clock it is to beat, and a step of the clock
    // could hide inside the drift. The tuner cannot keep rounds closer than
    // 10 ms, its shortest delay. Rounds an hour apart at the most: the drift
    // one round predicts holds for minutes (the counter's rate follows the
    // machine's temperature), and a tuner that waited for days could not be
    // told from one that stopped. A rate error of 10 ppm is the most a round
    // corrects, so a smallest one corrected at or above that would never be.
    static constexpr int largest_tolerance_us = 15625;
    static constexpr int shortest_interval_ms = 10;
    static constexpr int longest_interval_ms = 3600000;
    static constexpr double largest_rate_correction = 1e-5;

    // Why these settings cannot work, naming the first setting at fault; null
    // when they can. Never throws: the way to ask in a program built without
    // exceptions, where configure() would report the reason and abort.
    ZEL_API const char* why_invalid() const noexcept;

    // Throws std::invalid_argument with why_invalid()'s reason.
    ZEL_API void validate() const;
};

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/settings-inl.hpp"
#endif
