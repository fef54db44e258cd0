// The current UTC time at the resolution of the performance counter.
//
//     zel::FILETIME ft;
//     zel::time_provider::instance().get_file_time(&ft);
//
// The first call of instance() calibrates the counter against the system
// clock (about half a second: it waits for 26 ticks of the system clock) and
// starts a background thread that keeps the calibration true. Every query
// after that is one counter read, one copy of the calibration and one
// division, on any thread, without a lock.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <stdexcept>

#include "counter_value.hpp"
#include "file_time.hpp"
#include "internal/statistics.hpp"
#include "internal/synchronizer.hpp"
#include "internal/time_data.hpp"
#include "settings.hpp"

namespace zel {

// The observer interface, for programs that watch the synchronisation.
using internal::cb_added;
using internal::cb_id_type;
using internal::cb_reason;
using internal::cb_removed;
using internal::cb_sample;
using internal::monitor_callback_type;
using internal::monitor_sample;
using internal::statistics;
using internal::sync_callback_type;
using internal::sync_point;
using internal::sync_sample;

class time_provider {
public:
    // The process-wide provider, made on the first call. Its construction
    // throws std::runtime_error when the machine cannot be calibrated; the
    // next call then tries again from the start.
    static time_provider& instance() {
        static time_provider provider;
        return provider;
    }

    // Chooses the settings the provider is made with. Call it before the
    // first instance(), from any thread: two calls at once leave one of the
    // two settings, whole. Once the first instance() has begun to make the
    // provider, it throws std::logic_error: the settings could no longer
    // take effect. Invalid settings throw std::invalid_argument.
    static void configure(const settings& chosen) {
        const settings_lock lock;
        if (stage().load() != not_made) {
            throw std::logic_error(stage().load() == made
                                       ? "zel::time_provider::configure: the provider is already "
                                         "made; configure it before the first instance()"
                                       : "zel::time_provider::configure: the provider is being "
                                         "made; configure it before the first instance()");
        }
        chosen.validate();
        configured() = chosen;
    }

    // The settings the provider is made with (or will be, if it is not yet).
    static settings configuration() {
        const settings_lock lock;
        return configured();
    }

    time_provider(const time_provider&) = delete;
    time_provider& operator=(const time_provider&) = delete;

    bool get_file_time(FILETIME* p_file_time) const noexcept {
        return counter_to_file_time(get_counter(), p_file_time);
    }

    // The file time at which the performance counter showed `counter`; false,
    // with nothing stored, when that instant has no file time.
    bool counter_to_file_time(const counter_value& counter, FILETIME* p_file_time) const noexcept {
        assert(0 != p_file_time);
        if (!p_file_time) return false;
        internal::time_data td;
        std::uint64_t ft = 0;
        if (!internal::file_time_at(m_synchronizer.get_time_data(td), counter, &ft)) return false;
        *p_file_time = file_time(ft).filetime();
        return true;
    }

    // The current time as a calendar time in UTC; false when the file time
    // has no calendar form.
    bool get_system_time(SYSTEMTIME* p_system_time) const noexcept {
        assert(0 != p_system_time);
        if (!p_system_time) return false;
        FILETIME ft;
        ft.dwLowDateTime = 0;
        ft.dwHighDateTime = 0;
        bool result = false;
        if (get_file_time(&ft)) result = file_time(&ft).to_system_time(p_system_time);
        return result;
    }

    counter_value get_counter() const noexcept { return m_synchronizer.get_counter(); }

    statistics& get_statistics() noexcept { return m_synchronizer.get_statistics(); }

    // How many rounds of upkeep failed since the provider was made: each one
    // found no usable tick edge in time and is retried later. While they
    // fail, the time drifts from the system clock at the counter's rate error.
    std::uint64_t failed_rounds() const noexcept { return m_synchronizer.failed_rounds(); }

    // When the last sync point was taken: the system file time at its tick edge.
    file_time last_sync_time() const noexcept {
        return file_time(m_synchronizer.last_sync_filetime());
    }

private:
    // A construction that fails puts the stage back, so that configure()
    // may choose again for the next attempt.
    time_provider() try : m_synchronizer(settings_for_construction()) {
        stage().store(made);
    } catch (...) {
        stage().store(not_made);
    }

    enum construction_stage { not_made, being_made, made };

    // From here on configure() refuses: what it stored now would be lost.
    static settings settings_for_construction() {
        const settings_lock lock;
        stage().store(being_made);
        return configured();
    }

    // The settings of configure(), the defaults until then. Under the lock.
    static settings& configured() {
        static settings chosen;
        return chosen;
    }

    static std::atomic<int>& stage() {
        static std::atomic<int> value(not_made);
        return value;
    }

    // Held only while a few words are copied: a spin is all it takes.
    class settings_lock {
    public:
        settings_lock() noexcept {
            while (flag().test_and_set(std::memory_order_acquire)) {
            }
        }
        ~settings_lock() { flag().clear(std::memory_order_release); }
        settings_lock(const settings_lock&) = delete;
        settings_lock& operator=(const settings_lock&) = delete;

    private:
        static std::atomic_flag& flag() noexcept {
            static std::atomic_flag taken = ATOMIC_FLAG_INIT;
            return taken;
        }
    };

    internal::synchronizer m_synchronizer;
};

}  // namespace zel
