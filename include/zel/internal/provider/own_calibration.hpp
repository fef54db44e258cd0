// A calibration of this process's own: a synchronizer, and beside it the copy
// of what it publishes that queries read and a successor carries on from.
//
// The copy (the calibration, its reference and the tuner's figures) is the
// synchronizer's mirror, so it outlives the synchronizer. A forked child,
// whose tuner thread did not come along, hands it to a synchronizer of its
// own; a follower whose publisher runs again lets its synchronizer go. A
// reader held up meanwhile still reads memory that is whole, and the next
// synchronizer goes on from the same line, without a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../publication/calibration.hpp"
#include "../publication/calibration_route.hpp"
#include "../publication/status_board.hpp"
#include "../sync/publication_mirror.hpp"
#include "../sync/synchronizer.hpp"

namespace zel {
namespace internal {

class own_calibration final : public publication_mirror {
public:
    // Its reports go to `observers`; its synchronizers are made of `parts`.
    own_calibration(const settings& s, statistics& observers,
                    const synchronizer::parts& parts = synchronizer::every_part()) noexcept
        : m_settings(s), m_parts(parts), m_observers(observers) {}
    ~own_calibration() { stop(); }
    own_calibration(const own_calibration&) = delete;
    own_calibration& operator=(const own_calibration&) = delete;

    // What queries read once a synchronizer has published.
    const calibration_buffer& calibration() const noexcept { return m_calibration; }

    // Its owner's, under the owner's lock.
    bool running() const noexcept { return m_sync != nullptr; }

    // Measures afresh, as a process alone does. Throws what the
    // synchronizer's making throws.
    void start() {
        adopt(std::unique_ptr<synchronizer>(new synchronizer(m_settings, this, m_parts)));
    }

    // Goes on from `from` without a measurement, and without a step unless
    // it is to re-anchor.
    void carry_on(const handed_over& from) {
        adopt(std::unique_ptr<synchronizer>(new synchronizer(m_settings, from, this, m_parts)));
    }

    // What a successor needs to go on from this calibration; any thread,
    // once one was published.
    handed_over hand_over() const noexcept {
        handed_over h;
        m_calibration.read(h.current);
        time_data reference;
        m_reference.read(reference);
        h.reference = reference.point;
        h.nominal_frequency = m_nominal.load(std::memory_order_acquire);
        h.accuracy_threshold = m_threshold.load(std::memory_order_acquire);
        h.precise = m_precise.load(std::memory_order_acquire);
        h.figures = m_figures.read();
        return h;
    }

    // Any thread.
    void status(provider_status& s) const noexcept {
        const status_basis basis =
            basis_of(m_settings, m_precise.load(std::memory_order_acquire),
                     m_nominal.load(std::memory_order_acquire), native::counter_name());
        time_data td;
        m_calibration.read(td);
        fill_status(s, basis, &td, m_figures.read());
    }

    status_figures figures() const noexcept { return m_figures.read(); }

    // Stops the tuner and lets the synchronizer go; the calibration stays
    // as last published.
    void stop() noexcept {
        if (!m_sync) return;
        m_sync->stop_tuner_thread();
        statistics& own = m_sync->get_statistics();
        own.remove_sync_callback(m_forward_sync);
        own.remove_monitor_callback(m_forward_monitor);
        m_sync.reset();
    }

    // In a forked child: the tuner thread is not there, and what it was
    // writing when the process forked may be half-written. The synchronizer
    // is left as it is, never destroyed; the copy is whole (every part of it
    // is read as a publication is).
    void abandon() noexcept { static_cast<void>(m_sync.release()); }

    void published(const time_data& td, const sync_point& reference) noexcept override {
        time_data ref;
        ref.point = reference;
        ref.set_frequency(td.frequency);
        m_reference.publish(ref);
        m_calibration.publish(td);
    }

    void beat(std::int64_t, const status_figures& f) noexcept override { m_figures.write(f); }

    // The error bound's terms, which queries read here as the calibration.
    const bound_buffer& bound() const noexcept { return m_bound; }
    void bound_published(const bound_terms& t) noexcept override { m_bound.publish(t); }
    bound_terms bound_published_last() const noexcept override { return m_bound.read(); }
    bool bound_wanted() const noexcept override {
        const calibration_route* asked = m_asked.load(std::memory_order_acquire);
        return asked && asked->bound_asked();
    }
    // The route whose queries' asking for the bound this calibration's tuner
    // answers; none for a follower's own, whose publisher reads for it.
    void answer_bound_for(const calibration_route& route) noexcept {
        m_asked.store(&route, std::memory_order_release);
    }

private:
    void adopt(std::unique_ptr<synchronizer> sync) {
        m_nominal.store(sync->nominal_frequency(), std::memory_order_release);
        m_threshold.store(sync->accuracy_threshold(), std::memory_order_release);
        m_precise.store(sync->precise_source(), std::memory_order_release);
        statistics& own = sync->get_statistics();
        m_forward_sync = own.add_sync_callback(&own_calibration::on_sync, this);
        m_forward_monitor = own.add_monitor_callback(&own_calibration::on_monitor, this);
        m_sync = std::move(sync);
    }

    // On the tuner thread: the reports, on to the owner's observers, and the
    // figures they come with.
    static void on_sync(sync_sample* sample, void* pv, int reason) {
        if (reason != cb_sample) return;
        own_calibration& self = *static_cast<own_calibration*>(pv);
        reporter::sync(self.m_observers, sample->inner_loops, sample->outer_loops, sample->point);
    }

    static void on_monitor(monitor_sample* sample, void* pv, int reason) {
        if (reason != cb_sample) return;
        reporter::monitor(static_cast<own_calibration*>(pv)->m_observers, *sample);
    }

    const settings m_settings;
    const synchronizer::parts m_parts;
    statistics& m_observers;
    calibration_buffer m_calibration;
    calibration_buffer m_reference;
    bound_buffer m_bound;
    std::atomic<const calibration_route*> m_asked{nullptr};
    status_board m_figures;
    std::atomic<std::int64_t> m_nominal{0};
    std::atomic<std::int64_t> m_threshold{0};
    std::atomic<bool> m_precise{false};
    std::unique_ptr<synchronizer> m_sync;
    cb_id_type m_forward_sync = 0;
    cb_id_type m_forward_monitor = 0;
};

}  // namespace internal
}  // namespace zel
