// settings::per_host: this process's part in the one calibration of its
// host.
//
// The process that holds the page's lock publishes into the page from a
// synchronizer of its own. Every other one maps the page read-only and
// converts with the calibration in it, once it has checked that calibration
// against a fresh reading of the system's precise time. A follower keeps a
// thread blocked on the lock, to succeed the publisher when it ends, and a
// thread that watches the publisher's heartbeat (page.hpp says how often) and,
// once asked for the registry, passes the publisher's reports on to this
// process's observers. While the publisher is quiet (stopped, starved, or
// hung in an observer), the follower answers from a calibration of its own
// that goes on from the page's, and it goes back to the page once the
// publisher beats again, where the page's time is not earlier than its own.
//
// A process that takes the lock goes on from the best line it has: its own
// calibration if it is answering alone, else the page's, re-anchored at a
// fresh sync point where the page is off the system clock. A page that
// cannot be carried on from is never made again in place: a new page is
// made, and the directory names it.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../failure.hpp"
#include "../numeric.hpp"
#include "../observers/scoped_lock.hpp"
#include "../platform/host.hpp"
#include "../platform/platform.hpp"
#include "../provider/calibration_keeper.hpp"
#include "../provider/own_calibration.hpp"
#include "../publication/calibration_route.hpp"
#include "../sync/precise_point.hpp"
#include "../sync/round_policies.hpp"
#include "../sync/synchronizer.hpp"
#include "carried_counts.hpp"
#include "directory.hpp"
#include "page.hpp"
#include "page_records.hpp"
#include "report_codec.hpp"

namespace zel {
namespace internal {

enum class host_role { publisher, follower };

// How long a process that finds the page being made waits for it, and one
// that finds the lock held but no page named waits for a name.
constexpr int page_wait_ms = 3000;
constexpr int directory_wait_ms = 100;

class host_link final : public publication_mirror, public calibration_keeper {
public:
    // Null, with the reason in `why`, when this process cannot share the
    // page `name`; it then keeps a calibration of its own. Otherwise every
    // query converts along `route`, which the link keeps. Throws what the
    // synchronizer's construction throws, when this process must measure.
    static std::unique_ptr<host_link> open(const settings& s, const std::string& name,
                                           calibration_route& route, const char** why) {
        std::unique_ptr<host_link> link(new host_link(s, name, route));
        const char* refused = nullptr;
        {
            const scoped_lock hold(&link->m_transition);
            refused = link->join();
        }
        if (!refused) return link;
        *why = refused;
        return nullptr;
    }

    ~host_link() { stop(); }
    host_link(const host_link&) = delete;
    host_link& operator=(const host_link&) = delete;

    // Ends this process's part: no more reports passed on, no tuner, and the
    // lock to the next process in line; the page stays mapped for readers.
    void stop() noexcept override {
        if (m_owner.load(std::memory_order_acquire) != native::own_pid()) {
            // A forked child that never took up its part: nothing of the
            // parent's runs here, nothing is destroyed, and no lock the
            // parent's threads held is taken.
            const scoped_lock hold(&m_transition);
            static_cast<void>(m_sync.release());
            m_own.abandon();
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(m_waiter->mutex);
            m_waiter->link = nullptr;
        }
        m_stop.store(true, std::memory_order_release);
        wake_watcher();
        if (const host_page* page = m_page.load(std::memory_order_acquire)) {
            native::wake_all(&page->records);
        }
        m_watcher.join();
        const scoped_lock hold(&m_transition);
        stop_publishing();
        m_own.stop();
        // Only now does the lock go, to the next process in line.
        if (m_waiter->holds_lock) m_waiter->segment.close_now();
    }

    // What queries read now: the page's calibration, or this process's own.
    const calibration_buffer& calibration() const noexcept { return m_route.get(); }

    // The registry of this process's observers. A follower passes the
    // publisher's reports on from the first call: one that never asks has
    // no observers, and is not woken for every report. In a forked child
    // the first call takes up this process's part as a follower.
    statistics& get_statistics() override {
        if (m_owner.load(std::memory_order_acquire) != native::own_pid()) after_fork();
        if (!m_observing.exchange(true, std::memory_order_acq_rel)) wake_watcher();
        return m_statistics;
    }

    host_role role() const noexcept {
        return m_publishing.load(std::memory_order_acquire) ? host_role::publisher
                                                            : host_role::follower;
    }

    // Whether this follower answers from a calibration of its own now.
    bool answering_alone() const noexcept { return m_route.is(m_own.calibration()); }

    // Any thread: the page's calibration and the publisher's figures, or
    // this process's own while it answers alone.
    void status(provider_status& s) const noexcept override {
        for (int attempt = 0; attempt < page_read_attempts; ++attempt) {
            const std::uint32_t before = m_view.load(std::memory_order_acquire);
            if (before & 1u) continue;
            if (answering_alone()) {
                m_own.status(s);
                s.role = provider_role::fallback;
                s.role_reason = m_alone_reason.load(std::memory_order_acquire);
            } else {
                page_status(s);
            }
            if (m_view.load(std::memory_order_acquire) == before) return;
        }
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

    // The bound's terms go into the page for every process; a query in any
    // of them may have asked for them.
    void bound_published(const bound_terms& t) noexcept override { m_writable->bound.publish(t); }
    bound_terms bound_published_last() const noexcept override { return m_writable->bound.read(); }
    // This process asked, or another of the page did (the word beside the
    // directory, looked at once a second).
    bool bound_wanted() const noexcept override {
        return m_route.bound_asked() || m_host_wants_bound.load(std::memory_order_relaxed);
    }

    // The publisher's tuner ran: its heartbeat and figures into the page,
    // and, once a second, the directory put right should something have
    // spoiled it.
    void beat(std::int64_t counter, const status_figures& f) noexcept override {
        write_page_figures(*m_writable, f);
        m_writable->heartbeat.store(counter, std::memory_order_release);
        const double rate = static_cast<double>(m_writable->nominal_frequency.load());
        if (m_publishing.load(std::memory_order_acquire) && rate > 0.0 &&
            static_cast<double>(counter - m_directory_checked) >= rate) {
            m_directory_checked = counter;
            if (m_waiter->segment.bound_wanted()) {
                m_host_wants_bound.store(true, std::memory_order_relaxed);
            }
            host_directory seen;
            if (!m_waiter->segment.read_directory(seen) ||
                std::memcmp(&seen, &m_directory, sizeof seen) != 0) {
                static_cast<void>(m_waiter->segment.write_directory(m_directory));
            }
        }
    }

private:
    // Shared with the thread that waits for the lock, which may outlive the
    // link: a process that ends leaves it blocked. It holds the open of the
    // name and the pages attached through it.
    // Its lock is never taken by a forked child, which makes a new state.
    struct waiter_state {
        std::mutex mutex;
        host_link* link = nullptr;  // null once the link is gone
        native::host_segment segment;
        bool holds_lock = false;  // the link's, under its transition lock
    };

    host_link(const settings& s, const std::string& name, calibration_route& route)
        : m_settings(s),
          m_digest(settings_digest(s)),
          m_name(name),
          m_route(route),
          m_waiter(std::make_shared<waiter_state>()),
          m_own(s, m_statistics),
          m_owner(native::own_pid()) {
        m_waiter->link = this;
    }

    page_expectation expectation(std::uint64_t nonce) const noexcept {
        const int kind = native::counter_kind();
        return page_expectation{m_digest,
                                nonce,
                                static_cast<std::uint32_t>(kind),
                                m_rate,
                                native::counter(),
                                native::precise_file_time_now(),
                                false,
                                &native::process_alive};
    }

    // ---- Joining ----

    const char* join() {
        native::host_segment& segment = m_waiter->segment;
        if (const char* failure = segment.open(m_name)) return failure;
        m_rate = native::rough_counter_rate(native::counter_kind());
        int unnamed_ms = 0;
        for (int waited_ms = 0;; ++waited_ms) {
            if (segment.try_lock()) return lead_or_release();
            host_directory d;
            const bool named = segment.read_directory(d);
            if (named && d.state == page_named) {
                const host_page* page = nullptr;
                if (const char* wrong = attach(d, &page)) return wrong;
                // A publisher that is gone leaves the lock to a successor,
                // which claims the page in a moment.
                if (native::process_alive(page->publisher_pid.load(std::memory_order_relaxed),
                                          page->publisher_start.load(std::memory_order_relaxed))) {
                    return follow(*page, d.nonce);
                }
                if (waited_ms >= page_wait_ms) return "a publisher that no longer exists";
            } else if (named && d.state == page_being_made &&
                       native::process_alive(d.holder_pid, d.holder_start)) {
                if (waited_ms >= page_wait_ms) return "it was not made in time";
            } else if (++unnamed_ms >= directory_wait_ms) {
                return "another process holds its lock but names no page";
            }
            native::sleep_ms(1);
        }
    }

    // The page the directory names, mapped to read and checked.
    const char* attach(const host_directory& d, const host_page** page) {
        void* mapped = nullptr;
        if (const char* failure =
                m_waiter->segment.attach_page(d, sizeof(host_page), false, &mapped)) {
            return failure;
        }
        *page = static_cast<const host_page*>(mapped);
        return check_page(**page, sizeof(host_page), expectation(d.nonce));
    }

    // A follower: it serves the page's time once it has checked it, else its
    // own until the page can be served.
    const char* follow(const host_page& page, std::uint64_t nonce) {
        m_page.store(&page, std::memory_order_release);
        m_nonce = nonce;
        time_data td;
        page.calibration.try_read(td, page_read_attempts);
        const char* not_served = !page_is_fresh(page, native::counter()) ? quiet_reason
                                 : !line_holds(page, td)                 ? off_reason
                                                                         : nullptr;
        if (not_served) {
            // Nothing was served from the page: a calibration measured afresh.
            m_own.start();
            set_view(not_served, nullptr);
            m_route.set(m_own.calibration());
        } else {
            m_route.set(page.calibration);
        }
        m_route.set_bound(page.bound);
        if (!start_waiting_for_lock()) return "no thread to wait for its lock";
        if (!m_watcher.start(&host_link::watch_main, this, true)) {
            return "no thread to watch its publisher";
        }
        return nullptr;
    }

    bool start_waiting_for_lock() {
        auto* shared = new (std::nothrow) std::shared_ptr<waiter_state>(m_waiter);
        if (!shared) return false;
        native::host_thread thread;
        if (thread.start(&host_link::wait_for_lock, shared, false)) return true;
        delete shared;
        return false;
    }

    // ---- Leading ----

    // A newcomer that took the lock: should it fail, the lock goes at once,
    // so that the next process in line is not kept waiting.
    const char* lead_or_release() {
        ZEL_TRY {
            if (const char* failure = lead()) {
                release_lock();
                return failure;
            }
        }
        ZEL_CATCH(...) {
            release_lock();
            ZEL_RETHROW;
        }
        return nullptr;
    }

    void release_lock() noexcept {
        m_waiter->holds_lock = false;
        m_waiter->segment.close_now();
    }

    // This process holds the lock and publishes; null, or why it cannot.
    const char* lead() {
        native::host_segment& segment = m_waiter->segment;
        m_waiter->holds_lock = true;
        host_page* page = nullptr;
        host_directory d;
        std::uint64_t id = 0;
        std::uint64_t nonce = 0;
        if (segment.read_directory(d) && d.state == page_named) {
            void* mapped = nullptr;
            if (!segment.attach_page(d, sizeof(host_page), true, &mapped)) {
                page = static_cast<host_page*>(mapped);
                if (check_page(*page, sizeof(host_page), expectation(d.nonce))) {
                    page = nullptr;
                } else {
                    id = d.page_id;
                    nonce = d.nonce;
                }
            }
        }
        handed_over from;
        bool carried = true;
        if (answering_alone()) {
            m_own.stop();
            from = m_own.hand_over();
            if (page) from.figures = highest_counts(from.figures, read_page_figures(*page));
        } else if (page) {
            from = state_of(*page);
            from.reanchor = !line_holds(*page, from.current);
        } else {
            carried = false;
        }
        if (!page) {
            if (const char* failure = name_page(page_being_made, 0, 0)) return failure;
            void* made = nullptr;
            nonce = new_nonce(&d);
            if (const char* failure = segment.make_page(sizeof(host_page), nonce, &id, &made)) {
                return failure;
            }
            page = static_cast<host_page*>(made);
            lay_out(*page, nonce);
        }
        m_writable = page;
        claim();
        m_sync.reset(carried ? new synchronizer(m_settings, from, this)
                             : new synchronizer(m_settings, this));
        page->nominal_frequency.store(m_sync->nominal_frequency(), std::memory_order_relaxed);
        page->accuracy_threshold.store(m_sync->accuracy_threshold(), std::memory_order_relaxed);
        page->precise.store(m_sync->precise_source() ? 1 : 0, std::memory_order_relaxed);
        page->state.store(page_ready, std::memory_order_release);
        if (const char* failure = name_page(page_named, id, nonce)) {
            stop_publishing();
            return failure;
        }
        statistics& own = m_sync->get_statistics();
        m_forward_sync = own.add_sync_callback(&host_link::on_sync, this);
        m_forward_monitor = own.add_monitor_callback(&host_link::on_monitor, this);
        m_page.store(page, std::memory_order_release);
        m_nonce = nonce;
        // The page shows this process's line now: the same time either way.
        set_view(nullptr, nullptr);
        m_route.set(page->calibration);
        m_route.set_bound(page->bound);
        m_publishing.store(true, std::memory_order_release);
        return nullptr;
    }

    const char* name_page(host_directory_state state, std::uint64_t id, std::uint64_t nonce) {
        host_directory d;
        d.state = state;
        d.holder_pid = native::own_pid();
        d.holder_start = native::process_start_time(d.holder_pid);
        d.page_id = id;
        d.nonce = nonce;
        seal(d);
        m_directory = d;
        return m_waiter->segment.write_directory(d);
    }

    // A number no earlier page under this name is likely to have had.
    static std::uint64_t new_nonce(const void* where) noexcept {
        std::uint64_t x = static_cast<std::uint64_t>(native::counter()) ^
                          native::precise_file_time_now() * 0x9e3779b97f4a7c15ull ^
                          native::own_pid() << 32 ^ reinterpret_cast<std::uintptr_t>(where);
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        return (x ^ x >> 31) | 1;
    }

    // A new page's fixed part: readers wait until it is ready and named.
    void lay_out(host_page& page, std::uint64_t nonce) noexcept {
        new (&page.calibration) calibration_buffer();
        new (&page.reference) calibration_buffer();
        page.layout.store(host_page_layout, std::memory_order_relaxed);
        page.size.store(sizeof(host_page), std::memory_order_relaxed);
        page.settings_digest.store(m_digest, std::memory_order_relaxed);
        page.nonce.store(nonce, std::memory_order_relaxed);
        page.counter_kind.store(static_cast<std::uint32_t>(native::counter_kind()),
                                std::memory_order_relaxed);
        page.magic.store(host_page_magic, std::memory_order_release);
    }

    // The identity of the publisher: this process.
    void claim() noexcept {
        const std::uint64_t pid = native::own_pid();
        m_writable->publisher_start.store(native::process_start_time(pid),
                                          std::memory_order_relaxed);
        m_writable->publisher_pid.store(pid, std::memory_order_relaxed);
        m_writable->publishers.fetch_add(1, std::memory_order_relaxed);
    }

    void stop_publishing() noexcept {
        if (!m_sync) return;
        m_sync->stop_tuner_thread();
        // Under the registry's lock: no forwarding is under way after these.
        m_sync->get_statistics().remove_sync_callback(m_forward_sync);
        m_sync->get_statistics().remove_monitor_callback(m_forward_monitor);
        m_sync.reset();
    }

    // What a successor goes on from: the page's calibration, its reference
    // and the counts, which never go back for any process.
    handed_over state_of(const host_page& page) const noexcept {
        handed_over from;
        page.calibration.try_read(from.current, page_read_attempts);
        time_data ref;
        page.reference.try_read(ref, page_read_attempts);
        from.reference = ref.point;
        from.nominal_frequency = page.nominal_frequency.load(std::memory_order_relaxed);
        from.accuracy_threshold = page.accuracy_threshold.load(std::memory_order_relaxed);
        from.precise = page.precise.load(std::memory_order_relaxed) == 1;
        const status_figures f = read_page_figures(page);
        from.figures = highest_counts(f, m_counts.added_to(f));
        return from;
    }

    // Whether a page's calibration is within the tolerance of a fresh
    // reading of the system's precise time. Where the page's sync points
    // come from tick edges, the precise time may itself be cut to the tick
    // (a system that has none, Wine on a tick clock): the page may then
    // read up to a tick ahead of it.
    bool line_holds(const host_page& page, const time_data& td) const noexcept {
        precise_reading r;
        if (!try_read_precise_time<native::platform>(r)) return true;
        double ns = 0.0;
        if (!shown_minus_system_ns(td, r.counter, r.at, &ns)) return false;
        const double slack = static_cast<double>(m_settings.tolerance_in_ns()) +
                             static_cast<double>(r.accuracy) * 1e9 / m_rate + 100.0;
        const double cut =
            page.precise.load(std::memory_order_relaxed) == 1
                ? 0.0
                : static_cast<double>(current_tick_increment<native::platform>()) * 100.0;
        return ns >= -slack && ns <= slack + cut;
    }

    // ---- The lock's thread ----

    static void wait_for_lock(void* pv) {
        const std::shared_ptr<waiter_state> waiter =
            *static_cast<std::shared_ptr<waiter_state>*>(pv);
        delete static_cast<std::shared_ptr<waiter_state>*>(pv);
        if (!waiter->segment.lock()) return;
        const std::lock_guard<std::mutex> hold(waiter->mutex);
        if (!waiter->link) {
            waiter->segment.close_now();
            return;
        }
        waiter->link->take_over();
    }

    // The publisher has ended: this process carries on. Should it not be
    // able to, the lock goes at once to the next in line, and this process
    // follows still, answering as it did.
    void take_over() noexcept {
        const scoped_lock hold(&m_transition);
        const char* failure = "the synchronizer could not be made";
        ZEL_TRY {
            failure = lead();
        }
#if ZEL_EXCEPTIONS
        catch (const std::exception& e) {
            say(std::string("zel: cannot carry on the shared calibration ") + m_name + ": " +
                e.what() + "; the next process in line takes over");
            give_up_lead();
            return;
        }
        catch (...) {
            say(std::string("zel: cannot carry on the shared calibration ") + m_name +
                "; the next process in line takes over");
            give_up_lead();
            return;
        }
#endif
        if (!failure) {
            wake_watcher();
            return;
        }
        say(std::string("zel: cannot carry on the shared calibration ") + m_name + " (" + failure +
            "); the next process in line takes over");
        give_up_lead();
    }

    void give_up_lead() noexcept {
        stop_publishing();
        m_writable = nullptr;
        release_lock();
        // Answering alone, it goes on doing so.
        if (answering_alone() && !m_own.running()) {
            ZEL_TRY {
                m_own.carry_on(m_own.hand_over());
            }
            ZEL_CATCH(...) {}
        }
    }

    // ---- The watch ----

    // A follower's query asked for the bound: the word beside the directory
    // tells the publisher, whose tuner then reads the source for the host.
    // Once it is written; again while it cannot be.
    void tell_publisher_bound_asked() noexcept {
        if (m_told_bound_asked || !m_route.bound_asked()) return;
        m_told_bound_asked = m_waiter->segment.mark_bound_wanted();
    }

    static void watch_main(void* pv) {
        static_cast<host_link*>(pv)->watch();
    }

    void watch() noexcept {
        const host_page* watched = m_page.load(std::memory_order_acquire);
        std::uint32_t seen = watched->records.load(std::memory_order_acquire);
        while (!m_stop.load(std::memory_order_acquire)) {
            const host_page* page = m_page.load(std::memory_order_acquire);
            if (page != watched) {
                watched = page;
                seen = page->records.load(std::memory_order_acquire);
            }
            const bool observing = m_observing.load(std::memory_order_acquire);
            if (observing) {
                native::wait_while(&page->records, seen, page_watch_ms(*page));
            } else {
                native::wait_while(&m_wake, m_wake.load(std::memory_order_acquire),
                                   page_watch_ms(*page));
            }
            if (m_stop.load(std::memory_order_acquire)) return;
            // While it answers alone, its own synchronizer reports.
            if (observing && !answering_alone()) {
                seen = pass_reports_on(*page, seen);
            } else {
                seen = page->records.load(std::memory_order_acquire);
            }
            const scoped_lock hold(&m_transition);
            if (m_publishing.load(std::memory_order_acquire)) return;
            tell_publisher_bound_asked();
            if (answering_alone()) {
                try_going_back();
            } else if (!page_is_fresh(*page, native::counter())) {
                go_alone(quiet_reason);
            }
        }
    }

    // Follower: the publisher's reports since `seen`, to this process's
    // observers. Records overwritten before they were read are lost; the
    // ring holds sixteen, far more than a round makes.
    std::uint32_t pass_reports_on(const host_page& page, std::uint32_t seen) noexcept {
        const std::uint32_t now = page.records.load(std::memory_order_acquire);
        std::uint32_t from = seen;
        if (now - from > static_cast<std::uint32_t>(host_ring_size)) from = now - host_ring_size;
        for (std::uint32_t n = from; n != now; ++n) {
            std::uint64_t kind = 0;
            std::uint64_t w[host_record::words];
            if (page.ring[n % host_ring_size].load(n, &kind, w)) {
                ZEL_TRY {
                    deliver(m_statistics, kind, w);
                }
                ZEL_CATCH(...) {}
            }
        }
        return now;
    }

    // The publisher is quiet: answer from a calibration of its own that goes
    // on from the page's. Made where the two agree, or the own one is later:
    // a publisher that was only slow may have published meanwhile.
    void go_alone(const char* why) noexcept {
        const std::int64_t now = native::counter();
        if (now - m_alone_retry < 0) return;
        const host_page& page = *m_page.load(std::memory_order_acquire);
        ZEL_TRY {
            m_own.carry_on(state_of(page));
        }
        ZEL_CATCH(...) {
            say_once(m_said_cannot, "zel: the shared calibration page " + m_name +
                                        " has gone quiet, and this process cannot answer from "
                                        "a calibration of its own: it reads the page still");
            m_alone_retry = now + static_cast<std::int64_t>(m_rate);
            return;
        }
        if (page_minus_own_units(page) > 0) {
            m_own.stop();
            return;
        }
        set_view(why, nullptr);
        m_route.set(m_own.calibration());
        say_once(m_said_quiet,
                 "zel: the shared calibration page " + m_name +
                     " has gone quiet (its publisher has not run for " +
                     std::to_string(static_cast<int>(page_stale_seconds(page) * 1000 + 0.5)) +
                     " ms); this process answers from a calibration of its own until it runs "
                     "again");
    }

    // Back to the page once its publisher beats again, where the page shows
    // no earlier time than this process's own (a stepping calibration may
    // step back by its tolerance, as a round of its own does) and a later
    // one by a unit or two at the most (a stepping one: the tolerance).
    void try_going_back() noexcept {
        follow_a_new_page();
        const host_page& page = *m_page.load(std::memory_order_acquire);
        if (!page_is_fresh(page, native::counter()) || !joins(page)) return;
        m_own.stop();
        if (!joins(page)) {
            // Its last round moved it on: it goes on from where it stands.
            ZEL_TRY {
                m_own.carry_on(m_own.hand_over());
            }
            ZEL_CATCH(...) {}
            return;
        }
        set_view(nullptr, &page);
        m_route.set(page.calibration);
        m_route.set_bound(page.bound);
    }

    // A page whose time never steps back must also be close to this
    // process's own line, which holds the system clock's: a publisher that
    // runs again first steers its stale line back, and is not followed
    // until it has.
    bool joins(const host_page& page) const noexcept {
        const std::int64_t ahead = page_minus_own_units(page);
        const auto tolerance_units = m_settings.tolerance_in_ns() / 100 + 1;
        if (ahead == no_units) return false;
        if (!policy_of(m_settings.tracking()).never_steps_back) {
            return ahead >= -tolerance_units && ahead <= tolerance_units;
        }
        const auto close_units = tolerance_units / 4 > 1 ? tolerance_units / 4 : 1;
        return ahead >= 0 && ahead <= close_units;
    }

    static constexpr std::int64_t no_units = INT64_MIN;

    // The page's time minus this process's own, now, in 100 ns units.
    std::int64_t page_minus_own_units(const host_page& page) const noexcept {
        time_data shared, own;
        if (!page.calibration.try_read(shared, page_read_attempts)) return no_units;
        m_own.calibration().read(own);
        const counter_value at(native::counter());
        std::uint64_t a = 0, b = 0;
        if (!file_time_at(shared, at, &a) || !file_time_at(own, at, &b)) return no_units;
        return static_cast<std::int64_t>(a - b);
    }

    // A successor that could not carry on from the page made another one,
    // and the directory names it now.
    void follow_a_new_page() noexcept {
        host_directory d;
        if (!m_waiter->segment.read_directory(d) || d.state != page_named || d.nonce == m_nonce) {
            return;
        }
        const host_page* page = nullptr;
        if (attach(d, &page)) return;
        m_page.store(page, std::memory_order_release);
        m_nonce = d.nonce;
    }

    // ---- Reports and figures ----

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

    // Tuner thread: one report into the ring, the figures beside it.
    void append(host_record_kind kind, const std::uint64_t (&w)[host_record::words]) noexcept {
        append_page_record(*m_writable, kind, w, m_sync->figures());
    }

    void page_status(provider_status& s) const noexcept {
        const host_page& page = *m_page.load(std::memory_order_acquire);
        const status_basis basis = basis_of(
            m_settings, page.precise.load(std::memory_order_relaxed) == 1,
            page.nominal_frequency.load(std::memory_order_relaxed), native::counter_name());
        time_data td;
        const bool whole = page.calibration.try_read(td, page_read_attempts);
        fill_status(s, basis, whole ? &td : nullptr, m_counts.added_to(read_page_figures(page)));
        s.role = m_publishing.load(std::memory_order_acquire) ? provider_role::publisher
                                                              : provider_role::follower;
        s.role_reason = nullptr;
    }

    // What status() shows changes here, under the transition lock: answering
    // alone for `why`, or following `page` again, the counts going on from
    // this process's own; a takeover's counts are the page's.
    void set_view(const char* why, const host_page* page) noexcept {
        const std::uint32_t v = m_view.load(std::memory_order_relaxed);
        m_view.store(v + 1, std::memory_order_release);
        if (why) m_alone_reason.store(why, std::memory_order_release);
        // Answering alone, the own figures are shown and the carried counts wait.
        if (!why) {
            if (page) {
                const status_figures own = m_own.figures();
                const status_figures shared = read_page_figures(*page);
                m_counts.carry(&own, &shared);
            } else {
                m_counts.carry(nullptr, nullptr);
            }
        }
        m_view.store(v + 2, std::memory_order_release);
    }

    // ---- Fork ----

    // A forked child: the parent's threads, its lock and its tuners are not
    // here. It takes up its part as a follower of the page its parent had.
    void after_fork() {
        const scoped_lock hold(&m_transition);
        if (m_owner.load(std::memory_order_acquire) == native::own_pid()) return;
        static_cast<void>(m_sync.release());
        m_writable = nullptr;
        m_publishing.store(false, std::memory_order_release);
        m_own.abandon();
        if (answering_alone()) {
            ZEL_TRY {
                m_own.carry_on(m_own.hand_over());
            }
            ZEL_CATCH(...) {}
        }
        // The parent's open of the name was closed at the fork; its pages
        // stay mapped, and its state is kept, never destroyed.
        static_cast<void>(new (std::nothrow) std::shared_ptr<waiter_state>(m_waiter));
        m_waiter = std::make_shared<waiter_state>();
        m_waiter->link = this;
        m_owner.store(native::own_pid(), std::memory_order_release);
        if (!m_waiter->segment.open(m_name)) start_waiting_for_lock();
        m_watcher.start(&host_link::watch_main, this, true);
    }

    // ---- Telling ----

    static void say(const std::string& text) noexcept {
        native::tell_user(text.c_str());
    }

    static void say_once(bool& said, const std::string& text) noexcept {
        if (said) return;
        said = true;
        say(text);
    }

    void wake_watcher() noexcept {
        m_wake.fetch_add(1, std::memory_order_acq_rel);
        native::wake_all(&m_wake);
    }

    static constexpr const char* quiet_reason = "its publisher has gone quiet";
    static constexpr const char* off_reason = "its time is off the system clock";

    const settings m_settings;
    const std::uint64_t m_digest;
    const std::string m_name;
    double m_rate = 0.0;
    calibration_route& m_route;
    std::shared_ptr<waiter_state> m_waiter;
    std::atomic<const host_page*> m_page{nullptr};  // the page followed, or published
    std::uint64_t m_nonce = 0;                      // its number
    host_page* m_writable = nullptr;                // the publisher's
    host_directory m_directory;                     // as the publisher wrote it
    std::int64_t m_directory_checked = 0;
    std::atomic<bool> m_host_wants_bound{false};
    bool m_told_bound_asked = false;
    statistics m_statistics;
    own_calibration m_own;  // while answering alone
    std::unique_ptr<synchronizer> m_sync;
    cb_id_type m_forward_sync = 0;
    cb_id_type m_forward_monitor = 0;
    std::atomic<bool> m_publishing{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_observing{false};
    std::atomic<std::uint32_t> m_wake{0};
    std::atomic<std::uint32_t> m_view{0};
    std::atomic<const char*> m_alone_reason{nullptr};
    carried_counts m_counts;  // what status() adds to the page's counts
    std::int64_t m_alone_retry = 0;
    bool m_said_quiet = false;
    bool m_said_cannot = false;
    native::host_thread m_watcher;
    native::recursive_lock m_transition{lock_rank::outer};
    std::atomic<std::uint64_t> m_owner;
};

}  // namespace internal
}  // namespace zel
