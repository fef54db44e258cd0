// The current UTC time at the resolution of the performance counter.
//
//     zel::FILETIME ft;
//     zel::time_provider::instance().get_file_time(&ft);
//
// The first call of instance() calibrates the counter against the system
// clock (about half a second: it waits for 26 ticks of the system clock; a
// few milliseconds with settings::precise(), which needs no tick) and
// starts a background thread that keeps the calibration true. Every query
// after that is one ordered counter read, one copy of the calibration and
// one division, on any thread, without a lock.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "calibration_error.hpp"
#include "counter_value.hpp"
#include "file_time.hpp"
#include "internal/config.hpp"
#include "internal/publication/calibration.hpp"
#include "internal/publication/calibration_route.hpp"
#include "internal/publication/time_data.hpp"
#include "settings.hpp"
#include "status.hpp"
#include "time_bound.hpp"

namespace zel {

class statistics;

namespace internal {
class calibration_keeper;
class tuner_stop_at_exit;
}  // namespace internal

class time_provider {
public:
    // The process-wide provider, made on the first call. Its construction
    // throws zel::calibration_error (a std::runtime_error) when the machine
    // cannot be calibrated; the next call then tries again from the start.
    static time_provider& instance() {
        if (time_provider* made = s_made.load(std::memory_order_acquire)) return *made;
        return make_instance();
    }

    // Chooses the settings the provider is made with. Call it before the
    // first instance(), from any thread: two calls at once leave one of the
    // two settings, whole. Once the first instance() has begun to make the
    // provider, it throws std::logic_error: the settings could no longer
    // take effect. Invalid settings throw std::invalid_argument.
    ZEL_API static void configure(const settings& chosen);

    // The settings the provider is made with (or will be, if it is not yet).
    ZEL_API static settings configuration();

    // How the provider is doing; <zel/status.hpp> says what each field
    // means. Any thread, at any time, even before the provider is made
    // (then `made` is false): it never blocks and never makes the provider.
    ZEL_API static provider_status status() noexcept;

    time_provider(const time_provider&) = delete;
    time_provider& operator=(const time_provider&) = delete;
    // The provider is never destroyed: a static destructor or a thread that
    // outlives main may still ask it the time, and gets it from the last
    // calibration. At normal exit (or when a DLL or shared library that
    // holds it is unloaded) its tuner thread stops, as this would.
    ZEL_API ~time_provider();

    // The counter is read after the calibration is copied, and the copy is
    // taken again when a new calibration came meanwhile: every reading is
    // converted with the calibration that was current when it was taken.
    bool get_file_time(FILETIME* p_file_time) const noexcept {
        assert(0 != p_file_time);
        if (!p_file_time) return false;
        std::uint64_t ft = 0;
        if (!m_route.file_time_now<internal::native::clock_source>(&ft)) return false;
        store_file_time(ft, p_file_time);
        return true;
    }

    // The file time at which the performance counter showed `counter`, under
    // the current calibration; false, with nothing stored, when that instant
    // has no file time.
    bool counter_to_file_time(const counter_value& counter, FILETIME* p_file_time) const noexcept {
        assert(0 != p_file_time);
        if (!p_file_time) return false;
        internal::time_data td;
        std::uint64_t ft = 0;
        if (!internal::file_time_at(m_route.read(td), counter, &ft)) return false;
        store_file_time(ft, p_file_time);
        return true;
    }

    // The current time's interval: true UTC lies within [earliest, latest]
    // at the instant of the call, while the status holds (time_bound.hpp
    // says what each status means). False, with both zero, in a status
    // that gives none. As cheap as get_file_time: a copy of the bound's
    // terms, a counter read and two multiply-adds. The first call asks the
    // tuner to read the source; until it has, the status is unknown.
    bool get_time_bound(time_bound* p_bound) const noexcept {
        assert(0 != p_bound);
        if (!p_bound) return false;
        internal::bound_at_counter b;
        if (const internal::bound_buffer* terms = m_route.bound()) {
            m_route.ask_bound();
            internal::bound_terms t;
            std::int64_t now = 0;
            terms->read_with_counter<internal::native::clock_source>(t, now);
            b = internal::bound_at(t, now);
        }
        // Both ends zero where the status gives no interval.
        p_bound->status = b.status;
        store_file_time(b.earliest, &p_bound->earliest);
        store_file_time(b.latest, &p_bound->latest);
        return bound_holds(b.status);
    }

    // The current time as a calendar time in UTC; false when the file time
    // has no calendar form.
    ZEL_API bool get_system_time(SYSTEMTIME* p_system_time) const noexcept;

    counter_value get_counter() const noexcept { return counter_value::now(); }

    // The observer registry; <zel/statistics.hpp> declares what it offers.
    // In a forked child the first call takes up the upkeep the child did not
    // inherit (the tuner thread stays with the parent), so that its
    // callbacks are called.
    statistics& get_statistics() { return registry(); }

    // How many rounds of upkeep failed since the provider was made: each one
    // found no usable tick edge in time and is retried later. While they
    // fail, the time drifts from the system clock at the counter's rate error.
    ZEL_API std::uint64_t failed_rounds() const noexcept;

    // When the last sync point was taken: the system file time at its tick edge.
    ZEL_API file_time last_sync_time() const noexcept;

#if defined(ZEL_SYSTEM_RECORDS_APART)
    // The Windows header's records, the same bytes as zel's (see records.hpp).
    bool get_file_time(::_FILETIME* p_file_time) const noexcept {
        return get_file_time(reinterpret_cast<FILETIME*>(p_file_time));
    }
    bool counter_to_file_time(const counter_value& counter,
                              ::_FILETIME* p_file_time) const noexcept {
        return counter_to_file_time(counter, reinterpret_cast<FILETIME*>(p_file_time));
    }
    bool get_system_time(::_SYSTEMTIME* p_system_time) const noexcept {
        return get_system_time(reinterpret_cast<SYSTEMTIME*>(p_system_time));
    }
#endif

private:
    // Its two halves, low first, without needing the record whole.
    static void store_file_time(std::uint64_t ft, FILETIME* p_file_time) noexcept {
        const std::uint32_t halves[2] = {static_cast<std::uint32_t>(ft & 0xFFFFFFFFu),
                                         static_cast<std::uint32_t>(ft >> 32)};
        std::memcpy(static_cast<void*>(p_file_time), halves, sizeof halves);
    }

    friend class internal::tuner_stop_at_exit;

    ZEL_API time_provider();
    ZEL_API static time_provider& make_instance();
    ZEL_API statistics& registry();
    // Stops the tuner thread (or this process's part in the shared page);
    // the calibration stays for every reader.
    ZEL_API void stop_tuner_thread() noexcept;

    // What queries convert with: this process's own calibration, or the
    // host's page.
    internal::calibration_route m_route;
    // Its own, or this process's part in the host's page.
    internal::calibration_keeper* m_keeper;

    // The provider once it is made: the query path's way to it.
#if defined(ZEL_HEADER_ONLY)
    static inline std::atomic<time_provider*> s_made{nullptr};
#else
    ZEL_API static std::atomic<time_provider*> s_made;
#endif
};

}  // namespace zel

#if defined(ZEL_HEADER_ONLY)
#include "internal/time_provider-inl.hpp"
#endif
