#include <zel/file_time.hpp>
#include <zel/statistics.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "time_constants.hpp"

namespace {

using zel::internal::cb_added;
using zel::internal::cb_id_type;
using zel::internal::cb_removed;
using zel::internal::cb_sample;
using zel::internal::monitor_callback_type;
using zel::internal::monitor_sample;
using zel::internal::statistics;
using zel::internal::sync_callback_type;
using zel::internal::sync_point;
using zel::internal::sync_sample;

const cb_id_type first_id = (std::numeric_limits<cb_id_type>::min)();

std::uint64_t system_now() {
    zel::FILETIME ft;
    ft = zel::file_time(zel::internal::native::system_file_time()).filetime();
    return zel::file_time(&ft).units();
}

// What the tests need to know about each kind of callback list.
struct sync_kind {
    using sample = sync_sample;
    static cb_id_type add(statistics& s, sync_callback_type cb, void* pv) {
        return s.add_sync_callback(cb, pv);
    }
    static bool remove(statistics& s, cb_id_type id) { return s.remove_sync_callback(id); }
    static sync_point point() {
        return sync_point(-5, 132000000000000000ull, 7, zel_test::default_tick_increment);
    }
    static void report(statistics& s) { zel::internal::reporter::sync(s, 11, 3, point()); }
    static void expect_reported(const sample& x) {
        EXPECT_EQ(11, x.inner_loops);
        EXPECT_EQ(3, x.outer_loops);
        EXPECT_EQ(point(), x.point);
    }
    static void expect_empty(const sample& x) {
        EXPECT_EQ(0, x.inner_loops);
        EXPECT_EQ(0, x.outer_loops);
        EXPECT_EQ(sync_point(0, 0, 0, 0), x.point);
    }
};

struct monitor_kind {
    using sample = monitor_sample;
    static cb_id_type add(statistics& s, monitor_callback_type cb, void* pv) {
        return s.add_monitor_callback(cb, pv);
    }
    static bool remove(statistics& s, cb_id_type id) { return s.remove_monitor_callback(id); }
    static void report(statistics& s) {
        sample x;
        x.elapsed = 1.5;
        x.filtered_diff = 2.5;
        x.raw_diff = 3.5;
        x.error = 4.5;
        x.frequency = 5.5;
        x.filtered_next = 6.5;
        x.raw_next = 7.5;
        zel::internal::reporter::monitor(s, x);
    }
    static void expect_reported(const sample& x) {
        const double fields[] = {x.elapsed,   x.filtered_diff, x.raw_diff, x.error,
                                 x.frequency, x.filtered_next, x.raw_next};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(1.5 + i, fields[i]) << "field " << i;
    }
    static void expect_empty(const sample& x) {
        const double fields[] = {x.elapsed,   x.filtered_diff, x.raw_diff, x.error,
                                 x.frequency, x.filtered_next, x.raw_next};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(0.0, fields[i]) << "field " << i;
    }
};

const char* reason_name(int reason) {
    switch (reason) {
        case cb_added:
            return "added";
        case cb_sample:
            return "sample";
        case cb_removed:
            return "removed";
    }
    return "?";
}

// Registers named probes on one list of a registry and logs every call they
// get, in order, as "name:reason". A probe finds its way back through pv.
template <class Kind>
class recorder {
public:
    using sample = typename Kind::sample;

    struct probe {
        recorder* owner;
        std::string name;
        int throw_on;                      // the reason whose call throws; -1: none
        std::function<void()> on_sample;   // run in the first cb_sample call only
        std::function<void()> on_removed;  // run in the cb_removed call
    };

    explicit recorder(statistics& stats) : m_stats(stats) {}

    probe& make(const std::string& name) {
        m_probes.push_back(probe{this, name, -1, nullptr, nullptr});
        return m_probes.back();
    }

    cb_id_type add(probe& p) { return Kind::add(m_stats, &recorder::callback, &p); }
    cb_id_type add(const std::string& name) { return add(make(name)); }
    bool remove(cb_id_type id) { return Kind::remove(m_stats, id); }
    void report() { Kind::report(m_stats); }

    // For actions inside a callback; ids are logged relative to the first.
    void remove_logged(int n) {
        const bool erased = remove(first_id + n);
        log.push_back("remove #" + std::to_string(n) + (erased ? ": true" : ": false"));
    }
    void add_logged(const std::string& name) {
        const cb_id_type id = add(name);
        log.push_back("add: #" + std::to_string(static_cast<std::int64_t>(id) - first_id));
    }

    std::vector<std::string> take_log() {
        std::vector<std::string> taken;
        taken.swap(log);
        samples.clear();
        addresses.clear();
        return taken;
    }

    std::vector<std::string> log;
    std::vector<sample> samples;  // a copy of each call's sample
    std::vector<sample*> addresses;

private:
    static void callback(sample* s, void* pv, int reason) {
        probe& p = *static_cast<probe*>(pv);
        recorder& r = *p.owner;
        r.log.push_back(p.name + ":" + reason_name(reason));
        r.samples.push_back(*s);
        r.addresses.push_back(s);
        if (reason == cb_sample && p.on_sample) {
            std::function<void()> action;
            action.swap(p.on_sample);
            action();
        }
        if (reason == cb_removed && p.on_removed) p.on_removed();
        if (reason == p.throw_on) throw std::runtime_error("observer failed");
    }

    statistics& m_stats;
    std::deque<probe> m_probes;  // stable addresses: they are the pv
};

using log_type = std::vector<std::string>;

template <class Kind>
class StatisticsRegistry : public ::testing::Test {
protected:
    StatisticsRegistry() : rec(stats) {}

    statistics stats;
    recorder<Kind> rec;
};

struct kind_names {
    template <class Kind>
    static std::string GetName(int) {
        return std::is_same<Kind, sync_kind>::value ? "sync" : "monitor";
    }
};

using kinds = ::testing::Types<sync_kind, monitor_kind>;
TYPED_TEST_SUITE(StatisticsRegistry, kinds, kind_names);

TYPED_TEST(StatisticsRegistry, HandsOutTheLowestFreeId) {
    EXPECT_EQ(first_id, this->rec.add("a"));
    EXPECT_EQ(first_id + 1, this->rec.add("b"));
    EXPECT_TRUE(this->rec.remove(first_id));
    EXPECT_EQ(first_id, this->rec.add("c"));
    EXPECT_EQ(first_id + 2, this->rec.add("d"));
}

TYPED_TEST(StatisticsRegistry, AnnouncesARegistrationBeforeItReturns) {
    const std::uint64_t before = system_now();
    this->rec.add("a");
    const std::uint64_t after = system_now();

    ASSERT_EQ(log_type{"a:added"}, this->rec.log);
    TypeParam::expect_empty(this->rec.samples[0]);
    EXPECT_LE(before, zel::file_time(&this->rec.samples[0].stamp).units());
    EXPECT_GE(after, zel::file_time(&this->rec.samples[0].stamp).units());
}

TYPED_TEST(StatisticsRegistry, ReportsToEveryEntryInIdOrderWithOneSample) {
    this->rec.add("a");
    this->rec.add("b");
    this->rec.add("c");
    this->rec.remove(first_id + 1);
    this->rec.add("d");  // takes b's id, so it comes before c
    this->rec.take_log();

    const std::uint64_t before = system_now();
    this->rec.report();
    const std::uint64_t after = system_now();

    EXPECT_EQ((log_type{"a:sample", "d:sample", "c:sample"}), this->rec.log);
    ASSERT_EQ(3u, this->rec.addresses.size());
    EXPECT_EQ(this->rec.addresses[0], this->rec.addresses[1]);
    EXPECT_EQ(this->rec.addresses[0], this->rec.addresses[2]);
    TypeParam::expect_reported(this->rec.samples[0]);
    EXPECT_LE(before, zel::file_time(&this->rec.samples[0].stamp).units());
    EXPECT_GE(after, zel::file_time(&this->rec.samples[0].stamp).units());
}

TYPED_TEST(StatisticsRegistry, RemovalAnnouncesOnceAndEndsTheCalls) {
    this->rec.add("a");
    this->rec.add("b");
    this->rec.take_log();

    EXPECT_TRUE(this->rec.remove(first_id));
    ASSERT_EQ(log_type{"a:removed"}, this->rec.log);
    TypeParam::expect_empty(this->rec.samples[0]);
    this->rec.take_log();

    EXPECT_FALSE(this->rec.remove(first_id));
    EXPECT_FALSE(this->rec.remove(first_id + 5));
    this->rec.report();
    EXPECT_EQ(log_type{"b:sample"}, this->rec.log);
}

TYPED_TEST(StatisticsRegistry, DestructionDropsEntriesWithoutACall) {
    std::unique_ptr<statistics> local(new statistics);
    recorder<TypeParam> rec(*local);
    rec.add("a");
    rec.take_log();
    local.reset();
    EXPECT_TRUE(rec.log.empty());
}

TYPED_TEST(StatisticsRegistry, DropsACallbackThatThrowsOnASampleAfterThePass) {
    this->rec.add("a");
    typename recorder<TypeParam>::probe& b = this->rec.make("b");
    b.throw_on = cb_sample;
    this->rec.add(b);
    this->rec.add("c");
    this->rec.take_log();

    EXPECT_NO_THROW(this->rec.report());
    EXPECT_EQ((log_type{"a:sample", "b:sample", "c:sample"}), this->rec.take_log());

    this->rec.report();
    EXPECT_EQ((log_type{"a:sample", "c:sample"}), this->rec.take_log());
    EXPECT_FALSE(this->rec.remove(first_id + 1));
    EXPECT_TRUE(this->rec.log.empty());
    EXPECT_EQ(first_id + 1, this->rec.add("d"));
}

// Callbacks that change the registry from inside a call. Each case registers
// its entries, then reports twice; an entry's on_sample runs in the first.
template <class Kind>
struct reentry_case {
    const char* name;
    void (*setup)(recorder<Kind>& rec);
    log_type first_pass;
    log_type second_pass;
};

template <class Kind>
std::vector<reentry_case<Kind>> reentry_cases() {
    using rec_type = recorder<Kind>;
    return {
        {"removes itself",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.on_sample = [&rec] { rec.remove_logged(0); };
             rec.add(a);
             rec.add("b");
         },
         {"a:sample", "a:removed", "remove #0: true", "b:sample"},
         {"b:sample"}},
        {"removes a later entry",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.on_sample = [&rec] { rec.remove_logged(2); };
             rec.add(a);
             rec.add("b");
             rec.add("c");
         },
         {"a:sample", "c:removed", "remove #2: true", "b:sample"},
         {"a:sample", "b:sample"}},
        {"adds an entry, called from the next pass on",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.on_sample = [&rec] { rec.add_logged("n"); };
             rec.add(a);
             rec.add("b");
         },
         {"a:sample", "n:added", "add: #2", "b:sample"},
         {"a:sample", "b:sample", "n:sample"}},
        {"re-adds under the id of an entry it removed",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.on_sample = [&rec] {
                 rec.remove_logged(1);
                 rec.add_logged("n");
             };
             rec.add(a);
             rec.add("b");
             rec.add("c");
         },
         {"a:sample", "b:removed", "remove #1: true", "n:added", "add: #1", "c:sample"},
         {"a:sample", "n:sample", "c:sample"}},
        {"removes itself again while being removed",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.on_sample = [&rec] { rec.remove_logged(0); };
             a.on_removed = [&rec] { rec.remove_logged(0); };
             rec.add(a);
             rec.add("b");
         },
         {"a:sample", "a:removed", "remove #0: false", "remove #0: true", "b:sample"},
         {"b:sample"}},
        // The thrower keeps its id until its owner removes it, so the removal
        // cannot hit the entry that is added in its place.
        {"replaces an entry that threw earlier in the pass",
         [](rec_type& rec) {
             auto& a = rec.make("a");
             a.throw_on = cb_sample;
             rec.add(a);
             auto& b = rec.make("b");
             b.on_sample = [&rec] {
                 rec.remove_logged(0);
                 rec.add_logged("n");
             };
             rec.add(b);
         },
         {"a:sample", "b:sample", "remove #0: false", "n:added", "add: #0"},
         {"n:sample", "b:sample"}},
    };
}

TYPED_TEST(StatisticsRegistry, StaysConsistentWhenCallbacksChangeIt) {
    for (const reentry_case<TypeParam>& c : reentry_cases<TypeParam>()) {
        SCOPED_TRACE(c.name);
        statistics stats;
        recorder<TypeParam> rec(stats);
        c.setup(rec);
        rec.take_log();
        rec.report();
        EXPECT_EQ(c.first_pass, rec.take_log());
        rec.report();
        EXPECT_EQ(c.second_pass, rec.take_log());
    }
}

// Reports from a second thread, which can only get through if this thread
// holds no lock. False if it is still stuck after a generous wait; the
// registry is then abandoned to the stuck thread.
template <class Kind>
bool report_from_another_thread(statistics* stats) {
    std::shared_ptr<std::promise<void>> done(new std::promise<void>);
    std::future<void> finished = done->get_future();
    std::thread worker([stats, done] {
        Kind::report(*stats);
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

TYPED_TEST(StatisticsRegistry, ThrowingAnnouncementsReachTheCallerWithTheLockFree) {
    statistics* stats = new statistics;
    recorder<TypeParam> rec(*stats);
    typename recorder<TypeParam>::probe& t = rec.make("t");

    // The caller gets no id for an observer whose cb_added throws, so none
    // is left registered: no samples, and its id is free again.
    t.throw_on = cb_added;
    EXPECT_THROW(rec.add(t), std::runtime_error);
    rec.take_log();
    if (!report_from_another_thread<TypeParam>(stats)) {
        FAIL() << "the lock is still held after a throwing cb_added";
    }
    EXPECT_EQ(log_type{}, rec.take_log());
    EXPECT_EQ(first_id, rec.add("u"));

    // A throwing cb_removed still ends the registration, and throws once:
    // otherwise every later removal would throw again, the entry for ever.
    t.throw_on = cb_removed;
    EXPECT_EQ(first_id + 1, rec.add(t));
    EXPECT_THROW(rec.remove(first_id + 1), std::runtime_error);
    rec.take_log();
    if (!report_from_another_thread<TypeParam>(stats)) {
        FAIL() << "the lock is still held after a throwing cb_removed";
    }
    EXPECT_EQ(log_type{"u:sample"}, rec.take_log());
    EXPECT_FALSE(rec.remove(first_id + 1));
    EXPECT_EQ(log_type{}, rec.take_log());
    EXPECT_EQ(first_id + 1, rec.add("v")) << "its id is free again";
    delete stats;
}

// An observer that threw is called no more, but its id stays taken until its
// owner removes it; that removal reports false and frees the id. Otherwise
// the owner's removal would take away whoever got the id next.
TYPED_TEST(StatisticsRegistry, ADroppedObserversIdStaysTakenUntilItsOwnerRemovesIt) {
    typename recorder<TypeParam>::probe& thrower = this->rec.make("a");
    thrower.throw_on = cb_sample;
    EXPECT_EQ(first_id, this->rec.add(thrower));
    this->rec.report();
    EXPECT_EQ(first_id + 1, this->rec.add("b")) << "the dropped one's id is still taken";
    this->rec.take_log();

    EXPECT_FALSE(this->rec.remove(first_id)) << "its owner removes it: nothing to call";
    this->rec.report();
    EXPECT_EQ(log_type{"b:sample"}, this->rec.take_log()) << "b keeps its samples";
    EXPECT_EQ(first_id, this->rec.add("c")) << "the removal freed the id";
    EXPECT_FALSE(this->rec.remove(first_id + 2));
}

TEST(StatisticsLists, AreIndependent) {
    statistics stats;
    recorder<sync_kind> syncs(stats);
    recorder<monitor_kind> monitors(stats);

    EXPECT_EQ(first_id, syncs.add("s1"));
    EXPECT_EQ(first_id + 1, syncs.add("s2"));
    EXPECT_EQ(first_id, monitors.add("m1"));
    EXPECT_FALSE(monitors.remove(first_id + 1));
    syncs.take_log();
    monitors.take_log();

    syncs.report();
    EXPECT_EQ((log_type{"s1:sample", "s2:sample"}), syncs.take_log());
    EXPECT_TRUE(monitors.log.empty());

    monitors.report();
    EXPECT_EQ(log_type{"m1:sample"}, monitors.take_log());
    EXPECT_TRUE(syncs.log.empty());
}

TEST(StatisticsMonitorReport, ReplacesPositiveInfinityAndNaNByZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double given;
        double delivered;
    } cases[] = {
        {inf, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
        {-inf, -inf},
        {-2.5, -2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        statistics stats;
        recorder<monitor_kind> rec(stats);
        rec.add("m");
        rec.take_log();
        // Every field goes through the same replacement.
        monitor_sample given;
        for (double* v : {&given.elapsed, &given.filtered_diff, &given.raw_diff, &given.error,
                          &given.frequency, &given.filtered_next, &given.raw_next}) {
            *v = c.given;
        }
        zel::internal::reporter::monitor(stats, given);
        ASSERT_EQ(1u, rec.samples.size());
        const monitor_sample& x = rec.samples[0];
        const double fields[] = {x.elapsed,   x.filtered_diff, x.raw_diff, x.error,
                                 x.frequency, x.filtered_next, x.raw_next};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(c.delivered, fields[i]) << "field " << i;
    }
}

}  // namespace
