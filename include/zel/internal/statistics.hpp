// The observer registry: callbacks that receive every synchronization and
// every tuning round of the synchronizer.
#pragma once

#include <cassert>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "observer_samples.hpp"
#include "platform/windows_api.hpp"
#include "scoped_lock.hpp"
#include "sync_point.hpp"

namespace zel {
namespace internal {

// Every callback call is made under the one lock, on the calling thread. A
// callback may add or remove registrations of the same registry from inside
// its call; it must not wait for another thread that may be in here.
class statistics {
public:
    statistics() : m_sync_callbacks(), m_monitor_callbacks(), m_cs(), m_next_serial(0) {
        InitializeCriticalSection(&m_cs);
    }

    // Callbacks still registered are dropped without a call.
    ~statistics() { DeleteCriticalSection(&m_cs); }

    statistics(const statistics&) = delete;
    statistics& operator=(const statistics&) = delete;

    cb_id_type add_sync_callback(sync_callback_type cb, void* pv) {
        return add_callback(m_sync_callbacks, cb, pv);
    }

    bool remove_sync_callback(cb_id_type cb_id) { return remove_callback(m_sync_callbacks, cb_id); }

    cb_id_type add_monitor_callback(monitor_callback_type cb, void* pv) {
        return add_callback(m_monitor_callbacks, cb, pv);
    }

    bool remove_monitor_callback(cb_id_type cb_id) {
        return remove_callback(m_monitor_callbacks, cb_id);
    }

    void report_sync(int inner_loops, int outer_loops, const sync_point& point) {
        scoped_lock lk(&m_cs);
        sync_sample synch_stat(inner_loops, outer_loops, point);
        notify(m_sync_callbacks, synch_stat);
    }

    void report_monitor(double elapsed, double filtered_diff, double raw_diff, double error,
                        double frequency, double filtered_next, double raw_next) {
        monitor_sample rec(value_or_zero(elapsed), value_or_zero(filtered_diff),
                           value_or_zero(raw_diff), value_or_zero(error), value_or_zero(frequency),
                           value_or_zero(filtered_next), value_or_zero(raw_next));
        notify(m_monitor_callbacks, rec);
    }

private:
    template <class Sample>
    struct callback_entry {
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

    template <class Sample>
    using callback_map = std::map<cb_id_type, callback_entry<Sample>>;

    // An entry as a walk saw it: (id, serial).
    using entry_name = std::pair<cb_id_type, std::uint64_t>;

    template <class Sample>
    cb_id_type add_callback(callback_map<Sample>& callbacks, void (*cb)(Sample*, void*, int),
                            void* pv) {
        assert(0 != cb);
        scoped_lock lk(&m_cs);

        // The lowest free id: the first gap in the ordered keys.
        cb_id_type cb_id = (std::numeric_limits<cb_id_type>::min)();
        typename callback_map<Sample>::iterator next = callbacks.begin();
        while (cb_id < (std::numeric_limits<cb_id_type>::max)() && next != callbacks.end() &&
               next->first == cb_id) {
            ++cb_id;
            ++next;
        }
        assert(cb_id != (std::numeric_limits<cb_id_type>::max)());
        if (cb_id == (std::numeric_limits<cb_id_type>::max)()) return cb_id;
        const callback_entry<Sample> entry = {cb, pv, m_next_serial++, false, false};
        const typename callback_map<Sample>::iterator added =
            callbacks.emplace_hint(next, cb_id, entry);

        // Under the same hold as the entry, so no sample can come first. A
        // caller whose cb_added throws gets no id, so it leaves nothing behind.
        Sample empty;
        try {
            cb(&empty, pv, cb_added);
        } catch (...) {
            callbacks.erase(added);
            throw;
        }
        return cb_id;
    }

    template <class Sample>
    bool remove_callback(callback_map<Sample>& callbacks, cb_id_type cb_id) {
        scoped_lock lk(&m_cs);
        typename callback_map<Sample>::iterator it = callbacks.find(cb_id);
        // A removal from inside the entry's own cb_removed call would call it twice.
        if (it == callbacks.end() || it->second.removing) return false;
        // Dropped after a throw: its id is free again, and nothing is called.
        if (it->second.dropped) {
            callbacks.erase(it);
            return false;
        }

        it->second.removing = true;
        Sample empty;
        try {
            it->second.cb(&empty, it->second.pv, cb_removed);
        } catch (...) {
            // The entry stays, as if the removal had not been asked for.
            it->second.removing = false;
            throw;
        }
        // Still valid: nothing erases an entry while its removal is under way.
        callbacks.erase(it);
        return true;
    }

    template <class Sample>
    void notify(callback_map<Sample>& callbacks, Sample& sample) {
        scoped_lock lk(&m_cs);

        // Callbacks may add and remove entries during the walk, so walk a list
        // of names: an entry added meanwhile is not called in this pass, even
        // under the id of one removed meanwhile.
        std::vector<entry_name> names;
        names.reserve(callbacks.size());
        for (const auto& registered : callbacks) {
            names.push_back(entry_name(registered.first, registered.second.serial));
        }

        for (const entry_name& name : names) {
            typename callback_map<Sample>::iterator it = callbacks.find(name.first);
            if (it == callbacks.end() || it->second.serial != name.second || it->second.removing ||
                it->second.dropped) {
                continue;
            }
            // The call may erase the entry; keep what it needs.
            const callback_entry<Sample> entry = it->second;
            try {
                entry.cb(&sample, entry.pv, cb_sample);
            } catch (...) {
                // Found afresh: the call may have removed or replaced it.
                it = callbacks.find(name.first);
                if (it != callbacks.end() && it->second.serial == name.second) {
                    it->second.dropped = true;
                }
            }
        }
    }

    callback_map<sync_sample> m_sync_callbacks;
    callback_map<monitor_sample> m_monitor_callbacks;
    CRITICAL_SECTION m_cs;  // guards both maps
    std::uint64_t m_next_serial;
};

}  // namespace internal
}  // namespace zel
