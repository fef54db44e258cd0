// The provider's making, its settings and what it asks of its synchronizer.
#pragma once

#include <stdexcept>

#include "../statistics.hpp"
#include "../time_provider.hpp"
#include "failure.hpp"
#include "host/host_link.hpp"
#include "provider/local_keeper.hpp"
#include "provider_census.hpp"

namespace zel {
namespace internal {

// Where the settings wait for the provider, and how far its making has come.
// Their lock is held only while a few words are copied: a spin is all it
// takes. Constant-initialised, so that no code runs before main.
enum construction_stage { not_made, being_made, made };

// How a provider of settings::per_host joins the host's page: set by
// configure(), the only way to choose per_host, so that a program that never
// chooses it compiles no shared page where it takes a timestamp.
using host_joiner = calibration_keeper* (*)(const settings&, calibration_route&, const char**);

struct provider_settings {
    settings chosen;
    construction_stage stage;
    host_joiner join_host;
    // What the provider's synchronizer is made of: set by configure() too,
    // the defaults' parts alone until then.
    const synchronizer::parts* sync_parts;
    // Not an atomic_flag: its initialiser macro is deprecated from C++20 on.
    std::atomic<bool> taken;
};

inline provider_settings& the_provider_settings() noexcept {
    static provider_settings shared = {settings(), not_made, nullptr, nullptr, {false}};
    return shared;
}

class provider_settings_lock {
public:
    provider_settings_lock() noexcept : m_shared(the_provider_settings()) {
        while (m_shared.taken.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~provider_settings_lock() { m_shared.taken.store(false, std::memory_order_release); }
    provider_settings_lock(const provider_settings_lock&) = delete;
    provider_settings_lock& operator=(const provider_settings_lock&) = delete;

    provider_settings& operator*() const noexcept { return m_shared; }
    provider_settings* operator->() const noexcept { return &m_shared; }

private:
    provider_settings& m_shared;
};

// settings::per_host: the page of these settings, or null, with its one
// message and the reason in `why`, when this process must keep a
// calibration of its own.
inline calibration_keeper* join_host(const settings& chosen, calibration_route& route,
                                     const char** why) {
    const std::string name = native::host_page_name(settings_digest(chosen));
    std::unique_ptr<host_link> link = host_link::open(chosen, name, route, why);
    if (!link) {
        native::tell_user(("zel: the shared calibration page " + name + " is refused (" + *why +
                           "); this process keeps a calibration of its own")
                              .c_str());
    }
    return link.release();
}

// Stops the tuner thread at normal exit, or when the module that holds the
// provider is unloaded, as the provider's destruction would; the provider
// itself stays. Statics made before the provider are destroyed after this,
// and read the last calibration.
class tuner_stop_at_exit {
public:
    explicit tuner_stop_at_exit(time_provider* p) noexcept : m_provider(p) {}
    ~tuner_stop_at_exit() { m_provider->stop_tuner_thread(); }
    tuner_stop_at_exit(const tuner_stop_at_exit&) = delete;
    tuner_stop_at_exit& operator=(const tuner_stop_at_exit&) = delete;

private:
    time_provider* m_provider;
};

}  // namespace internal

#if !defined(ZEL_HEADER_ONLY)
ZEL_API std::atomic<time_provider*> time_provider::s_made{nullptr};
#endif

ZEL_INLINE void time_provider::configure(const settings& chosen) {
    const internal::provider_settings_lock shared;
    if (shared->stage != internal::not_made) {
        internal::fail<std::logic_error>(
            shared->stage == internal::made
                ? "zel::time_provider::configure: the provider is already made; configure it "
                  "before the first instance()"
                : "zel::time_provider::configure: the provider is being made; configure it "
                  "before the first instance()");
    }
    chosen.validate();
    shared->chosen = chosen;
    shared->join_host = chosen.per_host ? &internal::join_host : nullptr;
    shared->sync_parts = &internal::synchronizer::every_part();
}

ZEL_INLINE settings time_provider::configuration() {
    const internal::provider_settings_lock shared;
    return shared->chosen;
}

// From its beginning configure() refuses: what it stored now would be lost.
// A construction that fails puts the stage back, so that configure() may
// choose again for the next attempt.
// A refused page leaves the settings without per_host: configuration()
// says what the provider is made with.
ZEL_INLINE time_provider::time_provider() : m_keeper(nullptr) {
    settings chosen;
    internal::host_joiner join_host = nullptr;
    const internal::synchronizer::parts* sync_parts = nullptr;
    {
        const internal::provider_settings_lock shared;
        shared->stage = internal::being_made;
        chosen = shared->chosen;
        join_host = shared->join_host;
        sync_parts = shared->sync_parts;
    }
    if (!sync_parts) sync_parts = &internal::synchronizer::default_parts();
    const char* refusal = nullptr;
    ZEL_TRY {
        if (chosen.per_host && join_host) m_keeper = join_host(chosen, m_route, &refusal);
        if (!m_keeper) m_keeper = new internal::local_keeper(chosen, m_route, refusal, *sync_parts);
    }
    ZEL_CATCH(...) {
        const internal::provider_settings_lock shared;
        shared->stage = internal::not_made;
        ZEL_RETHROW;
    }
    if (internal::census_join()) internal::native::tell_user(internal::second_provider_notice);
    const internal::provider_settings_lock shared;
    if (refusal) shared->chosen.per_host = false;
    shared->stage = internal::made;
}

// Never called by zel itself: the provider lives as long as the process.
ZEL_INLINE time_provider::~time_provider() {
    stop_tuner_thread();
}

ZEL_INLINE void time_provider::stop_tuner_thread() noexcept {
    internal::census_leave();
    if (m_keeper) m_keeper->stop();
}

// Made on the heap and never freed, so that a reader during or after the
// static destructors still finds it whole; only its tuner thread stops at
// exit. Made again by the next call when its construction throws. (Memory
// that a pointer in static storage still reaches is no leak to a leak
// checker.)
ZEL_INLINE time_provider& time_provider::make_instance() {
    static time_provider* const provider = new time_provider;
    static const internal::tuner_stop_at_exit stop(provider);
    s_made.store(provider, std::memory_order_release);
    return *provider;
}

ZEL_INLINE bool time_provider::get_system_time(SYSTEMTIME* p_system_time) const noexcept {
    assert(0 != p_system_time);
    if (!p_system_time) return false;
    std::uint32_t halves[2] = {0, 0};
    bool result = false;
    if (get_file_time(reinterpret_cast<FILETIME*>(halves))) {
        result = file_time(static_cast<std::uint64_t>(halves[1]) << 32 | halves[0])
                     .to_system_time(p_system_time);
    }
    return result;
}

ZEL_INLINE provider_status time_provider::status() noexcept {
    provider_status s;
    const time_provider* made = s_made.load(std::memory_order_acquire);
    if (!made) return s;
    made->m_keeper->status(s);
    if (const internal::bound_buffer* terms = made->m_route.bound()) {
        internal::bound_terms t;
        std::int64_t now = 0;
        terms->read_with_counter<internal::native::clock_source>(t, now);
        internal::show_bound(s, t, now);
        s.bound_asked = made->m_route.bound_asked();
    }
    return s;
}

ZEL_INLINE statistics& time_provider::registry() {
    return m_keeper->get_statistics();
}

ZEL_INLINE std::uint64_t time_provider::failed_rounds() const noexcept {
    return status().failed_rounds;
}

ZEL_INLINE file_time time_provider::last_sync_time() const noexcept {
    return file_time(status().last_sync_filetime);
}

}  // namespace zel
