// settings::per_host: this process's part in the one calibration of its
// host. The first process to take the page's lock publishes into the page
// from a synchronizer of its own; every other one maps the page read-only
// and converts with the calibration in it, keeps a thread blocked on the
// lock to succeed the publisher when it dies, and a thread that passes the
// publisher's reports on to this process's observers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../failure.hpp"
#include "../platform/host.hpp"
#include "../sync/synchronizer.hpp"
#include "page.hpp"
#include "report_codec.hpp"

namespace zel {
namespace internal {

enum class host_role { publisher, follower };

// How long a process that finds the page being made waits for it.
constexpr int page_wait_ms = 3000;

class host_link final : public publication_mirror {
public:
    // Null, with the reason in `why`, when this process cannot share the
    // page `name`; it then keeps a calibration of its own. Throws what the
    // synchronizer's construction throws, when it is this process's to make.
    static std::unique_ptr<host_link> open(const settings& s, const std::string& name,
                                           std::string* why) {
        std::unique_ptr<host_link> link(new host_link(s));
        const char* refused = link->join(name);
        if (!refused) return link;
        *why = refused;
        return nullptr;
    }

    ~host_link() { stop(); }

    // Ends this process's part: no more reports passed on, no tuner, and the
    // lock to the next process in line; the page stays mapped for readers.
    void stop() noexcept {
        {
            const std::lock_guard<std::mutex> hold(m_waiter->mutex);
            m_waiter->link = nullptr;
        }
        m_stop.store(true, std::memory_order_release);
        const std::lock_guard<std::mutex> hold(m_records_mutex);
        if (m_records_thread.joinable()) {
            native::wake_all(&m_page->records);
            m_records_thread.join();
        }
        if (m_sync) {
            // Under the registry's lock: no forwarding is under way after these.
            m_sync->get_statistics().remove_sync_callback(m_forward_sync);
            m_sync->get_statistics().remove_monitor_callback(m_forward_monitor);
        }
        m_sync.reset();
        // Only now does the lock go, to the next process in line.
        if (m_waiter->carried_on) m_waiter->segment.close_now();
    }

    host_link(const host_link&) = delete;
    host_link& operator=(const host_link&) = delete;

    // What queries read: the calibration in the page, mapped read-only.
    const calibration_buffer& calibration() const noexcept { return m_page->calibration; }

    // The registry of this process's observers. A follower passes the
    // publisher's reports on from the first call: a process that never asks
    // for the registry has no observers, and no thread woken for them.
    statistics& get_statistics() noexcept {
        const std::lock_guard<std::mutex> hold(m_records_mutex);
        if (!m_records_thread.joinable() && !m_publishing.load(std::memory_order_acquire)) {
            ZEL_TRY {
                m_records_thread = std::thread([this] { pass_reports_on(); });
            }
            ZEL_CATCH(const std::system_error&) {
                native::host_message("zel: no thread to pass the publisher's reports on");
            }
        }
        return m_statistics;
    }

    host_role role() const noexcept {
        return m_publishing.load(std::memory_order_acquire) ? host_role::publisher
                                                            : host_role::follower;
    }

    // Any thread: the page's calibration and the publisher's figures.
    void status(provider_status& s) const noexcept {
        const status_basis basis{
            m_page->precise.load(std::memory_order_relaxed) == 1 ? sync_source::precise_time
                                                                 : sync_source::tick_edges,
            m_settings.continuous ? tracking_mode::continuous : tracking_mode::stepping,
            m_settings.fitted_rate, m_settings.tolerance_in_ns(),
            m_page->nominal_frequency.load(std::memory_order_relaxed)};
        time_data td;
        const bool whole = m_page->calibration.try_read(td, page_read_attempts);
        status_figures f;
        std::uint64_t kind = 0;
        std::uint64_t w[host_record::words];
        for (int i = 0; i < page_read_attempts; ++i) {
            if (m_page->status.load(m_page->status_number.load(std::memory_order_acquire), &kind,
                                    w)) {
                f = figures_of(w);
                break;
            }
        }
        fill_status(s, basis, whole ? &td : nullptr, f);
    }

    // The synchronizer publishes: into the page, the reference first, so
    // that a successor never finds a calibration newer than its reference.
    void published(const time_data& td, const sync_point& reference) noexcept override {
        time_data ref;
        ref.point = reference;
        ref.set_frequency(td.frequency);
        m_writable->reference.publish(ref);
        m_writable->calibration.publish(td);
    }

private:
    // Shared with the thread that waits for the lock, which may outlive the
    // link: a process that ends leaves it blocked.
    struct waiter_state {
        std::mutex mutex;
        host_link* link = nullptr;  // null once the link is gone
        native::host_segment segment;
        bool carried_on = false;  // the lock is this process's now
    };

    explicit host_link(const settings& s)
        : m_settings(s), m_digest(settings_digest(s)), m_waiter(new waiter_state) {
        m_waiter->link = this;
    }

    page_expectation expectation(bool check_publisher) const noexcept {
        const int kind = native::counter_kind();
        return page_expectation{m_digest,
                                static_cast<std::uint32_t>(kind),
                                m_rate,
                                native::counter(),
                                native::precise_file_time_now(),
                                check_publisher,
                                &native::process_alive};
    }

    const char* join(const std::string& name) {
        m_name = name;
        if (const char* failure = m_waiter->segment.open(name)) return failure;
        m_rate = native::rough_counter_rate(native::counter_kind());
        if (m_waiter->segment.try_lock()) return publish_from_here();
        // The publisher may be making the page still: wait for it, within
        // bounds, and take its place should it die meanwhile.
        for (int waited = 0;; ++waited) {
            const std::size_t size = m_waiter->segment.size();
            if (size >= sizeof(host_page)) {
                if (!m_page) {
                    m_page = static_cast<const host_page*>(
                        m_waiter->segment.map_read(sizeof(host_page)));
                    if (!m_page) return "it cannot be mapped";
                }
                if (m_page->state.load(std::memory_order_acquire) == page_ready) break;
            }
            if (waited == page_wait_ms) return "it was not made in time";
            if (m_waiter->segment.try_lock()) return publish_from_here();
            native::sleep_ms(1);
        }
        if (const char* wrong = check_page(*m_page, m_waiter->segment.size(), expectation(true))) {
            return wrong;
        }
        std::shared_ptr<waiter_state> waiter = m_waiter;
        std::thread([waiter] { wait_for_lock(waiter); }).detach();
        return nullptr;
    }

    // This process holds the lock: it publishes, carrying on from the page
    // when the page checks out, else from a calibration of its own.
    const char* publish_from_here() {
        native::host_segment& segment = m_waiter->segment;
        m_waiter->carried_on = true;
        if (segment.size() != sizeof(host_page) && !segment.resize(sizeof(host_page))) {
            return "it cannot be given its size";
        }
        if (!m_page) m_page = static_cast<const host_page*>(segment.map_read(sizeof(host_page)));
        m_writable = static_cast<host_page*>(segment.map_write(sizeof(host_page)));
        if (!m_page || !m_writable) return "it cannot be mapped";
        if (!check_page(*m_page, sizeof(host_page), expectation(false))) {
            carry_on();
            return nullptr;
        }
        // Made anew: readers of what was there wait until it is ready.
        m_writable->state.store(page_being_made, std::memory_order_release);
        std::memset(static_cast<void*>(m_writable), 0, sizeof(host_page));
        new (&m_writable->calibration) calibration_buffer();
        new (&m_writable->reference) calibration_buffer();
        m_writable->layout.store(host_page_layout, std::memory_order_relaxed);
        m_writable->size.store(sizeof(host_page), std::memory_order_relaxed);
        m_writable->settings_digest.store(m_digest, std::memory_order_relaxed);
        m_writable->counter_kind.store(static_cast<std::uint32_t>(native::counter_kind()),
                                       std::memory_order_relaxed);
        claim();
        m_writable->magic.store(host_page_magic, std::memory_order_release);
        m_sync.reset(new synchronizer(m_settings, this));
        m_writable->nominal_frequency.store(m_sync->nominal_frequency(), std::memory_order_relaxed);
        m_writable->accuracy_threshold.store(m_sync->accuracy_threshold(),
                                             std::memory_order_relaxed);
        m_writable->precise.store(m_sync->precise_source() ? 1 : 0, std::memory_order_relaxed);
        start_forwarding();
        m_writable->state.store(page_ready, std::memory_order_release);
        return nullptr;
    }

    // The identity of the publisher: this process.
    void claim() noexcept {
        const std::uint64_t pid = native::own_pid();
        m_writable->publisher_start.store(native::process_start_time(pid),
                                          std::memory_order_relaxed);
        m_writable->publisher_pid.store(pid, std::memory_order_relaxed);
        m_writable->publishers.fetch_add(1, std::memory_order_relaxed);
    }

    // Successor: the page's calibration goes on, without a measurement.
    void carry_on() {
        claim();
        handed_over from;
        m_page->calibration.try_read(from.current, page_read_attempts);
        time_data ref;
        m_page->reference.try_read(ref, page_read_attempts);
        from.reference = ref.point;
        from.nominal_frequency = m_page->nominal_frequency.load(std::memory_order_relaxed);
        from.accuracy_threshold = m_page->accuracy_threshold.load(std::memory_order_relaxed);
        from.precise = m_page->precise.load(std::memory_order_relaxed) == 1;
        m_sync.reset(new synchronizer(m_settings, from, this));
        start_forwarding();
    }

    // The publisher's reports reach the page's ring and this process's own
    // observers.
    void start_forwarding() {
        statistics& own = m_sync->get_statistics();
        m_forward_sync = own.add_sync_callback(&host_link::on_sync, this);
        m_forward_monitor = own.add_monitor_callback(&host_link::on_monitor, this);
        m_publishing.store(true, std::memory_order_release);
    }

    static void on_sync(sync_sample* sample, void* pv, int reason) {
        if (reason != cb_sample) return;
        host_link& link = *static_cast<host_link*>(pv);
        std::uint64_t w[host_record::words];
        encode(*sample, w);
        link.append(record_sync, w);
        reporter::sync(link.m_statistics, sample->inner_loops, sample->outer_loops, sample->point);
    }

    static void on_monitor(monitor_sample* sample, void* pv, int reason) {
        if (reason != cb_sample) return;
        host_link& link = *static_cast<host_link*>(pv);
        std::uint64_t w[host_record::words];
        encode(*sample, w);
        link.append(record_monitor, w);
        reporter::monitor(link.m_statistics, *sample);
    }

    // Tuner thread: one report into the ring, the figures beside it, and a
    // wake for every waiting reader.
    void append(host_record_kind kind, const std::uint64_t (&w)[host_record::words]) noexcept {
        const std::uint32_t n = m_writable->records.load(std::memory_order_relaxed);
        m_writable->ring[n % host_ring_size].store(n, kind, w);
        std::uint64_t figures[host_record::words];
        encode(m_sync->figures(), figures);
        const std::uint64_t number = m_writable->status_number.load(std::memory_order_relaxed) + 1;
        m_writable->status.store(number, record_none, figures);
        m_writable->status_number.store(number, std::memory_order_release);
        m_writable->records.store(n + 1, std::memory_order_release);
        native::wake_all(&m_writable->records);
    }

    // Follower: the publisher's reports, to this process's observers, from
    // those made after it joined. Records overwritten before they were read
    // are lost; the ring holds sixteen, far more than a round makes.
    void pass_reports_on() noexcept {
        std::uint32_t seen = m_page->records.load(std::memory_order_acquire);
        while (!m_stop.load(std::memory_order_acquire) &&
               !m_publishing.load(std::memory_order_acquire)) {
            const std::uint32_t now = m_page->records.load(std::memory_order_acquire);
            if (now == seen) {
                native::wait_while(&m_page->records, seen, -1);
                continue;
            }
            std::uint32_t from = seen;
            if (now - from > static_cast<std::uint32_t>(host_ring_size)) {
                from = now - host_ring_size;
            }
            for (std::uint32_t n = from; n != now; ++n) {
                std::uint64_t kind = 0;
                std::uint64_t w[host_record::words];
                if (m_page->ring[n % host_ring_size].load(n, &kind, w)) {
                    ZEL_TRY {
                        deliver(m_statistics, kind, w);
                    }
                    ZEL_CATCH(...) {}
                }
            }
            seen = now;
        }
    }

    // Blocks on the lock; once it is this process's, and the link still
    // there, the link carries on as the publisher.
    static void wait_for_lock(std::shared_ptr<waiter_state> waiter) {
        waiter->segment.lock();
        const std::lock_guard<std::mutex> hold(waiter->mutex);
        if (!waiter->link) {
            waiter->segment.close_now();
            return;
        }
        waiter->carried_on = true;
        host_link& link = *waiter->link;
        link.m_writable = static_cast<host_page*>(waiter->segment.map_write(sizeof(host_page)));
        if (!link.m_writable) {
            native::host_message(
                "zel: cannot carry on the shared calibration: the page cannot be mapped to write");
        } else {
#if ZEL_EXCEPTIONS
            try {
                link.carry_on();
            } catch (const std::exception& e) {
                native::host_message(
                    (std::string("zel: cannot carry on the shared calibration: ") + e.what())
                        .c_str());
            }
#else
            link.carry_on();
#endif
        }
        native::wake_all(&link.m_page->records);
    }

    settings m_settings;
    std::uint64_t m_digest;
    std::string m_name;
    double m_rate = 0.0;
    std::shared_ptr<waiter_state> m_waiter;
    const host_page* m_page = nullptr;  // read-only
    host_page* m_writable = nullptr;    // the publisher's
    statistics m_statistics;
    std::unique_ptr<synchronizer> m_sync;
    cb_id_type m_forward_sync = 0;
    cb_id_type m_forward_monitor = 0;
    std::atomic<bool> m_publishing{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_records_mutex;
    std::thread m_records_thread;
};

}  // namespace internal
}  // namespace zel
