// The registry behind zel::statistics: two lists of callbacks under one
// re-entrant lock.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../../statistics.hpp"
#include "../failure.hpp"
#include "../platform/platform.hpp"
#include "scoped_lock.hpp"

namespace zel {

struct statistics::registry {
    using sync_point = internal::sync_point;

    template <class Sample>
    struct callback_entry {
        cb_id_type id;
        void (*cb)(Sample*, void*, int);
        void* pv;
        // Tells an entry from a later one that reuses its id.
        std::uint64_t serial;
        // Its cb_removed call is under way: no more calls of any kind.
        bool removing;
        // It threw on a sample and is called no more. It keeps its id until
        // its owner removes it, so that the removal cannot hit a newer
        // registration that would otherwise have been given the same id.
        bool dropped;
    };

    // Ordered by id; a handful of entries, so a walk finds one as fast as
    // any tree would. Callbacks may add and remove entries while one of them
    // runs, so nothing keeps a position across a call: entries are found
    // afresh by id and serial.
    template <class Sample>
    using callback_list = std::vector<callback_entry<Sample>>;

    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    template <class Sample>
    static std::size_t find(const callback_list<Sample>& callbacks, cb_id_type cb_id) noexcept {
        for (std::size_t i = 0; i < callbacks.size(); ++i) {
            if (callbacks[i].id == cb_id) return i;
        }
        return none;
    }

    template <class Sample>
    static std::size_t find(const callback_list<Sample>& callbacks, cb_id_type cb_id,
                            std::uint64_t serial) noexcept {
        const std::size_t i = find(callbacks, cb_id);
        return i != none && callbacks[i].serial == serial ? i : none;
    }

    template <class Sample>
    cb_id_type add_callback(callback_list<Sample>& callbacks, void (*cb)(Sample*, void*, int),
                            void* pv, const char* refusal) {
        assert(0 != cb);
        if (!cb) internal::fail<std::invalid_argument>(refusal);
        internal::scoped_lock lk(&m_cs);

        // The lowest free id: the first gap in the ordered ids.
        cb_id_type cb_id = (std::numeric_limits<cb_id_type>::min)();
        std::size_t next = 0;
        while (cb_id < (std::numeric_limits<cb_id_type>::max)() && next < callbacks.size() &&
               callbacks[next].id == cb_id) {
            ++cb_id;
            ++next;
        }
        assert(cb_id != (std::numeric_limits<cb_id_type>::max)());
        if (cb_id == (std::numeric_limits<cb_id_type>::max)()) return cb_id;
        const std::uint64_t serial = m_next_serial++;
        const callback_entry<Sample> entry = {cb_id, cb, pv, serial, false, false};
        callbacks.insert(callbacks.begin() + static_cast<std::ptrdiff_t>(next), entry);

        // Under the same hold as the entry, so no sample can come first. A
        // caller whose cb_added throws gets no id, so it leaves nothing behind.
        Sample empty;
        ZEL_TRY {
            cb(&empty, pv, cb_added);
        }
        ZEL_CATCH(...) {
            const std::size_t added = find(callbacks, cb_id, serial);
            if (added != none)
                callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(added));
            ZEL_RETHROW;
        }
        return cb_id;
    }

    template <class Sample>
    bool remove_callback(callback_list<Sample>& callbacks, cb_id_type cb_id) {
        internal::scoped_lock lk(&m_cs);
        std::size_t at = find(callbacks, cb_id);
        // A removal from inside the entry's own cb_removed call would call it twice.
        if (at == none || callbacks[at].removing) return false;
        // Dropped after a throw: its id is free again, and nothing is called.
        if (callbacks[at].dropped) {
            callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(at));
            return false;
        }

        callbacks[at].removing = true;
        const callback_entry<Sample> entry = callbacks[at];
        Sample empty;
        // A cb_removed that throws still ends the registration, else every
        // later removal would throw again and the entry stay for ever; its
        // exception reaches the remover, once. Nothing else erases an entry
        // while its removal is under way; it may have moved.
        const auto erase = [&] {
            at = find(callbacks, cb_id, entry.serial);
            if (at != none) callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(at));
        };
        ZEL_TRY {
            entry.cb(&empty, entry.pv, cb_removed);
        }
        ZEL_CATCH(...) {
            erase();
            ZEL_RETHROW;
        }
        erase();
        return true;
    }

    // An entry as a walk saw it.
    struct name {
        cb_id_type id;
        std::uint64_t serial;
    };

    template <class Sample>
    void notify(callback_list<Sample>& callbacks, Sample& sample) {
        internal::scoped_lock lk(&m_cs);

        // An entry added during the walk is not called in this pass, even
        // under the id of one removed meanwhile: the walk goes by the names
        // (id and serial) of the entries it began with.
        std::vector<name> names;
        names.reserve(callbacks.size());
        for (const callback_entry<Sample>& registered : callbacks) {
            names.push_back(name{registered.id, registered.serial});
        }

        for (const name& walked : names) {
            std::size_t at = find(callbacks, walked.id, walked.serial);
            if (at == none || callbacks[at].removing || callbacks[at].dropped) continue;
            // The call may erase or move the entry; keep what it needs.
            const callback_entry<Sample> entry = callbacks[at];
            ZEL_TRY {
                entry.cb(&sample, entry.pv, cb_sample);
            }
            ZEL_CATCH(...) {
                // Found afresh: the call may have removed or replaced it.
                at = find(callbacks, walked.id, walked.serial);
                if (at != none) callbacks[at].dropped = true;
            }
        }
    }

    callback_list<sync_sample> m_sync_callbacks;
    callback_list<monitor_sample> m_monitor_callbacks;
    internal::native::recursive_lock m_cs;  // guards both lists
    std::uint64_t m_next_serial = 0;
};

ZEL_INLINE statistics::statistics() : m_registry(new registry) {}

ZEL_INLINE statistics::~statistics() {
    delete m_registry;
}

ZEL_INLINE cb_id_type statistics::add_sync_callback(sync_callback_type cb, void* pv) {
    return m_registry->add_callback(m_registry->m_sync_callbacks, cb, pv,
                                    "Invalid pointer passed to statistics::add_sync_callback");
}

ZEL_INLINE bool statistics::remove_sync_callback(cb_id_type cb_id) {
    return m_registry->remove_callback(m_registry->m_sync_callbacks, cb_id);
}

ZEL_INLINE cb_id_type statistics::add_monitor_callback(monitor_callback_type cb, void* pv) {
    return m_registry->add_callback(m_registry->m_monitor_callbacks, cb, pv,
                                    "Invalid pointer passed to statistics::add_monitor_callback");
}

ZEL_INLINE bool statistics::remove_monitor_callback(cb_id_type cb_id) {
    return m_registry->remove_callback(m_registry->m_monitor_callbacks, cb_id);
}

ZEL_INLINE void statistics::report_sync(int inner_loops, int outer_loops, const sync_point& point) {
    internal::scoped_lock lk(&m_registry->m_cs);
    sync_sample synch_stat(inner_loops, outer_loops, point);
    m_registry->notify(m_registry->m_sync_callbacks, synch_stat);
}

ZEL_INLINE void statistics::report_monitor(const monitor_sample& sample) {
    monitor_sample rec = sample;
    for_each_round_field(rec, [](auto& v, const round_field&) { v = internal::value_or_zero(v); });
    m_registry->notify(m_registry->m_monitor_callbacks, rec);
}

}  // namespace zel
