// The page between processes: two links in one process are two opens of
// the page, as two processes have; a forked child is a process of its own.
#include <zel/internal/host/host_link.hpp>
#include <zel/settings.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.hpp"

namespace {

using zel::internal::calibration_route;
using zel::internal::host_directory;
using zel::internal::host_link;
using zel::internal::host_page;
using zel::internal::host_role;
using zel::internal::time_data;

// The precise start takes milliseconds, not a tick edge.
zel::settings shared_settings() {
    zel::settings s = zel::settings::precise();
    s.per_host = true;
    return s;
}

// A page of each test's own, gone again after it.
struct page_name {
    std::string name;
    explicit page_name(const char* test)
        : name("/zel-test-" + std::to_string(getpid()) + "-" + test) {
        zel::internal::native::remove_host_page(name);
    }
    ~page_name() { zel::internal::native::remove_host_page(name); }
    std::string path() const { return "/dev/shm" + name; }
};

// One process's part: the route its queries take, and its link.
struct member {
    calibration_route route;
    std::unique_ptr<host_link> link;
    const char* refused = nullptr;

    explicit member(const page_name& page, zel::settings s = shared_settings()) {
        link = host_link::open(s, page.name, route, &refused);
    }
    explicit operator bool() const { return link != nullptr; }
    host_link* operator->() const { return link.get(); }

    // The time its queries read now.
    std::uint64_t now() const {
        std::uint64_t units = 0;
        route.file_time_now<zel::internal::native::clock_source>(&units);
        return units;
    }
};

// Polls for what another thread or process does, within a generous guard.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds guard = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

time_data current(const member& m) {
    time_data td;
    m.route.read(td);
    return td;
}

// The system's precise time as a file time.
std::uint64_t system_units() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

// How far a member's time is from the system clock, in microseconds.
double off_us(const member& m) {
    const std::uint64_t before = system_units();
    const std::uint64_t shown = m.now();
    const std::uint64_t after = system_units();
    const double middle = static_cast<double>(before) + static_cast<double>(after - before) / 2;
    return (static_cast<double>(shown) - middle) / 10.0;
}

// The page a name's directory names, mapped to write, as a process that
// spoils it would.
host_page* writable_page(const page_name& page, zel::internal::native::host_segment& segment) {
    if (segment.open(page.name)) return nullptr;
    host_directory d;
    if (!segment.read_directory(d) || d.state != zel::internal::page_named) return nullptr;
    void* mapped = nullptr;
    if (segment.attach_page(d, sizeof(host_page), true, &mapped)) return nullptr;
    return static_cast<host_page*>(mapped);
}

// A publisher in a child of its own, so that the test can stop and kill it.
class publisher_process {
public:
    explicit publisher_process(const page_name& page) {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            member m(page);
            const char answer = m && m->role() == host_role::publisher ? 'p' : 'x';
            if (write(ready[1], &answer, 1) != 1) _exit(2);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 0;
        // Should the child die first, the read ends instead of waiting.
        m_publishing = read(ready[0], &answer, 1) == 1 && answer == 'p';
        close(ready[0]);
    }
    ~publisher_process() { kill_now(); }

    bool publishing() const { return m_publishing; }
    void stop() { kill(m_pid, SIGSTOP); }
    void resume() { kill(m_pid, SIGCONT); }
    void kill_now() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    bool m_publishing = false;
};

TEST(host_link, the_first_publishes_and_the_next_reads_the_same_calibration) {
    const page_name page("same");
    member first(page);
    ASSERT_TRUE(first) << first.refused;
    member second(page);
    ASSERT_TRUE(second) << second.refused;
    EXPECT_EQ(host_role::publisher, first->role());
    EXPECT_EQ(host_role::follower, second->role());
    // Both map one page: the same buffer, whatever the publisher does meanwhile.
    EXPECT_NE(&first->calibration(), &second->calibration());
    for (int i = 0; i < 100; ++i) {
        const time_data a = current(first);
        const time_data b = current(second);
        const time_data c = current(first);
        EXPECT_TRUE(b.point == a.point || b.point == c.point);
    }
    zel::provider_status s;
    second->status(s);
    EXPECT_TRUE(s.calibrated);
    EXPECT_EQ(zel::sync_source::precise_time, s.source);
    EXPECT_EQ(zel::provider_role::follower, s.role);
    EXPECT_STREQ(zel::internal::native::counter_name(), s.counter) << "a follower's own counter";
    first->status(s);
    EXPECT_EQ(zel::provider_role::publisher, s.role);
}

// The bound is read once for the host: a follower's query asks, the
// publisher's tuner reads the source, and both read the same terms.
TEST(host_link, a_followers_query_asks_and_every_member_reads_the_publishers_bound) {
    const page_name page("bound");
    zel::settings s = shared_settings();
    s.error_bound.assumed_seconds = 0.05;
    s.error_bound.chrony_port = 9;  // nothing listens: the assumed bound stands
    member first(page, s);
    ASSERT_TRUE(first) << first.refused;
    member second(page, s);
    ASSERT_TRUE(second) << second.refused;
    ASSERT_EQ(host_role::follower, second->role());
    ASSERT_NE(first.route.bound(), second.route.bound()) << "each maps the page at its own address";
    second.route.ask_bound();
    zel::internal::bound_terms a, b;
    EXPECT_TRUE(eventually([&] {
        std::int64_t now = 0;
        second.route.bound()->read_with_counter<zel::internal::native::clock_source>(b, now);
        return b.status == zel::bound_status::assumed;
    }));
    std::int64_t now = 0;
    first.route.bound()->read_with_counter<zel::internal::native::clock_source>(a, now);
    second.route.bound()->read_with_counter<zel::internal::native::clock_source>(b, now);
    // One publication may come between the two copies; then read again.
    if (a.counter != b.counter) {
        first.route.bound()->read_with_counter<zel::internal::native::clock_source>(a, now);
    }
    EXPECT_EQ(a.counter, b.counter);
    EXPECT_EQ(a.base_units, b.base_units);
    EXPECT_EQ(a.lower, b.lower);
    EXPECT_EQ(zel::bound_source::assumed, b.source);
}

TEST(host_link, a_follower_carries_on_from_the_page_when_the_publisher_ends) {
    const page_name page("succession");
    member first(page);
    member second(page);
    member third(page);
    ASSERT_TRUE(first && second && third);
    const time_data last = current(first);
    zel::provider_status before;
    second->status(before);
    first.link.reset();
    ASSERT_TRUE(eventually([&] {
        return second->role() == host_role::publisher || third->role() == host_role::publisher;
    }));
    // One successor, and it starts where the page was: the same calibration
    // until its first round.
    EXPECT_NE(second->role(), third->role());
    const time_data next = current(second);
    EXPECT_TRUE(next.point == last.point || next.point.filetime() >= last.point.filetime());
    // The one left is a follower of the successor.
    member& follower = second->role() == host_role::follower ? second : third;
    member& successor = second->role() == host_role::publisher ? second : third;
    const time_data seen = current(successor);
    ASSERT_TRUE(eventually([&] { return !(current(successor).point == seen.point); }));
    EXPECT_TRUE(eventually([&] { return current(follower).point == current(successor).point; }));
    // The counts go on: no process sees them go back.
    for (member* m : {&follower, &successor}) {
        zel::provider_status after;
        (*m)->status(after);
        EXPECT_GE(after.rounds, before.rounds);
        EXPECT_GE(after.sync_points, before.sync_points);
    }
}

TEST(host_link, a_follower_takes_over_from_a_publisher_killed_outright) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const page_name page("killed");
    publisher_process publisher(page);
    ASSERT_TRUE(publisher.publishing());
    member follower(page);
    ASSERT_TRUE(follower) << follower.refused;
    EXPECT_EQ(host_role::follower, follower->role());
    publisher.kill_now();
    EXPECT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
}

TEST(host_link, a_forked_child_of_the_publisher_does_not_keep_the_lock) {
    const page_name page("forked");
    auto publisher = std::make_unique<member>(page);
    ASSERT_TRUE(*publisher);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    member follower(page);
    ASSERT_TRUE(follower);
    publisher.reset();
    EXPECT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// What the observers got.
struct seen_reports {
    std::atomic<int> syncs{0};
    std::atomic<int> rounds{0};
    static void on_sync(zel::sync_sample*, void* pv, int reason) {
        if (reason == zel::cb_sample) ++static_cast<seen_reports*>(pv)->syncs;
    }
    static void on_round(zel::monitor_sample* s, void* pv, int reason) {
        if (reason == zel::cb_sample && s->frequency > 0.0)
            ++static_cast<seen_reports*>(pv)->rounds;
    }
    void watch(zel::statistics& registry) {
        registry.add_sync_callback(&on_sync, this);
        registry.add_monitor_callback(&on_round, this);
    }
};

TEST(host_link, the_publishers_rounds_reach_the_followers_observers) {
    const page_name page("observers");
    member publisher(page);
    member follower(page);
    ASSERT_TRUE(publisher && follower);
    seen_reports own, followed;
    own.watch(publisher->get_statistics());
    followed.watch(follower->get_statistics());
    EXPECT_TRUE(eventually([&] { return followed.rounds >= 3 && followed.syncs >= 3; }));
    EXPECT_GE(own.rounds.load(), 3);
    zel::provider_status s;
    follower->status(s);
    EXPECT_GE(s.rounds, 3u);
    EXPECT_GE(s.sync_points, 3u);
}

int threads_of_this_process() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

TEST(host_link, a_follower_holds_two_threads_whether_it_observes_or_not) {
    // One blocked on the lock, one that watches the publisher (and passes
    // its reports on once asked); no more for observing.
    const page_name page("asked");
    member publisher(page);
    const int before = threads_of_this_process();
    member follower(page);
    ASSERT_TRUE(publisher && follower);
    const int following = threads_of_this_process();
    follower->get_statistics();
    follower->get_statistics();
    EXPECT_EQ(following, threads_of_this_process());
    EXPECT_EQ(before + 2, following);
}

TEST(host_link, a_page_of_the_wrong_mode_is_refused) {
    const page_name page("mode");
    { member publisher(page); }
    ASSERT_EQ(0, chmod(page.path().c_str(), 0644));
    member refused(page);
    EXPECT_FALSE(refused);
    EXPECT_STREQ("its mode is not 0600", refused.refused);
}

TEST(host_link, a_page_held_by_another_but_spoiled_is_refused) {
    const page_name page("spoiled");
    member publisher(page);
    ASSERT_TRUE(publisher);
    zel::internal::native::host_segment segment;
    host_page* writable = writable_page(page, segment);
    ASSERT_NE(nullptr, writable);
    writable->magic.store(0);
    member refused(page);
    EXPECT_FALSE(refused);
    EXPECT_STREQ("wrong magic number", refused.refused);
}

TEST(host_link, a_newcomer_finding_a_good_page_without_a_holder_carries_on_from_it) {
    // A forked child keeps the page mapped, without the lock.
    const page_name page("carry");
    auto publisher = std::make_unique<member>(page);
    ASSERT_TRUE(*publisher);
    const time_data last = current(*publisher);
    int running[2];
    ASSERT_EQ(0, pipe(running));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Past the fork's handlers: the child's copy of the lock is closed.
        if (write(running[1], "r", 1) != 1) _exit(2);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(1, read(running[0], &c, 1));
    close(running[0]);
    close(running[1]);
    publisher.reset();
    member next(page);
    ASSERT_TRUE(next) << next.refused;
    EXPECT_EQ(host_role::publisher, next->role());
    const time_data now = current(next);
    EXPECT_TRUE(now.point == last.point || now.point.filetime() >= last.point.filetime());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(host_link, a_name_cut_short_hurts_no_reader_and_is_put_right) {
    const page_name page("truncated");
    member publisher(page);
    member follower(page);
    ASSERT_TRUE(publisher && follower);
    ASSERT_EQ(0, truncate(page.path().c_str(), 0));
    // Readers read on, for longer than the publisher takes to put the
    // directory right.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_LT(std::abs(off_us(publisher)), 1000.0);
        EXPECT_LT(std::abs(off_us(follower)), 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    member newcomer(page);
    ASSERT_TRUE(newcomer) << newcomer.refused;
    EXPECT_EQ(host_role::follower, newcomer->role());
}

TEST(host_link, a_lock_held_with_no_page_named_is_refused_at_once) {
    // Another program holds the lock and the name holds no record: nobody
    // is making a page, so there is nothing to wait for.
    const page_name page("unnamed");
    const int fd = shm_open(page.name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    const auto start = std::chrono::steady_clock::now();
    member refused(page);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(refused);
    EXPECT_STREQ("another process holds its lock but names no page", refused.refused);
    EXPECT_LT(took, std::chrono::seconds(2)) << "a generous guard: it waits a tenth of a second";
    close(fd);
}

TEST(host_link, a_follower_that_cannot_carry_on_gives_the_lock_up_at_once) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's check of a virtual call opens a pipe: in a process with no
    // descriptor left, every such check fails, and the child ends at once.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    const page_name page("cannot");
    publisher_process publisher(page);
    ASSERT_TRUE(publisher.publishing());
    // The only one in line, without a descriptor to spare: it cannot make
    // the tuner's timers when it takes over, and says so.
    int ready[2], said[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(said));
    const pid_t starved = fork();
    ASSERT_GE(starved, 0);
    if (starved == 0) {
        close(ready[0]);
        close(said[0]);
        dup2(said[1], 2);
        member m(page);
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        const rlimit none = {static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
        setrlimit(RLIMIT_NOFILE, &none);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        const char answer = m ? 'f' : 'x';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    close(said[1]);
    char answer = 0;
    ASSERT_EQ(1, read(ready[0], &answer, 1));
    ASSERT_EQ('f', answer);
    close(ready[0]);
    publisher.kill_now();
    std::string message;
    char c = 0;
    while (message.find('\n') == std::string::npos && read(said[0], &c, 1) == 1) message += c;
    close(said[0]);
    EXPECT_NE(std::string::npos, message.find("zel: cannot carry on the shared calibration"))
        << message;
    // The lock is free again: the next one publishes.
    member next(page);
    ASSERT_TRUE(next) << next.refused;
    EXPECT_EQ(host_role::publisher, next->role());
    kill(starved, SIGKILL);
    waitpid(starved, nullptr, 0);
}

// Reads back to back and counts the readings earlier than the one before.
class back_to_back {
public:
    explicit back_to_back(const member& m) : m_member(m), m_thread([this] { run(); }) {}
    ~back_to_back() {
        m_stop = true;
        m_thread.join();
    }
    int steps_back() const { return m_back.load(); }

private:
    void run() {
        std::uint64_t last = m_member.now();
        while (!m_stop.load(std::memory_order_relaxed)) {
            const std::uint64_t now = m_member.now();
            if (now < last) ++m_back;
            last = now;
        }
    }
    const member& m_member;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_back{0};
    std::thread m_thread;
};

TEST(host_link, a_follower_answers_alone_while_the_publisher_is_stopped_and_then_goes_back) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const page_name page("stopped");
    publisher_process publisher(page);
    ASSERT_TRUE(publisher.publishing());
    member follower(page);
    ASSERT_TRUE(follower) << follower.refused;
    const back_to_back reader(follower);
    publisher.stop();
    ASSERT_TRUE(eventually([&] { return follower->answering_alone(); }));
    zel::provider_status s;
    follower->status(s);
    EXPECT_EQ(zel::provider_role::fallback, s.role);
    EXPECT_STREQ("its publisher has gone quiet", s.role_reason);
    // Its own calibration keeps it on the system clock meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(std::abs(off_us(follower)), 100.0);
    publisher.resume();
    EXPECT_TRUE(eventually([&] { return !follower->answering_alone(); }));
    follower->status(s);
    EXPECT_EQ(zel::provider_role::follower, s.role);
    EXPECT_EQ(0, reader.steps_back());
}

TEST(host_link, a_newcomer_to_a_quiet_page_answers_alone_until_its_publisher_runs) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const page_name page("quiet");
    publisher_process publisher(page);
    ASSERT_TRUE(publisher.publishing());
    publisher.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    member newcomer(page);
    ASSERT_TRUE(newcomer) << newcomer.refused;
    EXPECT_TRUE(newcomer->answering_alone());
    EXPECT_LT(std::abs(off_us(newcomer)), 100.0);
    publisher.resume();
    EXPECT_TRUE(eventually([&] { return !newcomer->answering_alone(); }));
}

TEST(host_link, a_successor_re_anchors_a_page_that_is_off_the_system_clock) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const page_name page("off");
    publisher_process publisher(page);
    ASSERT_TRUE(publisher.publishing());
    member follower(page);
    ASSERT_TRUE(follower);
    // The publisher's last calibration, 200 ms ahead, and the publisher
    // gone before anyone could take it for quiet.
    publisher.stop();
    zel::internal::native::host_segment segment;
    host_page* writable = writable_page(page, segment);
    ASSERT_NE(nullptr, writable);
    time_data td;
    writable->calibration.read(td);
    td.point.set_filetime(td.point.filetime() + 2000000);
    writable->calibration.publish(td);
    publisher.kill_now();
    ASSERT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
    EXPECT_LT(std::abs(off_us(follower)), 100.0);
}

TEST(host_link, a_forked_child_that_asks_for_its_registry_gets_the_publishers_reports) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    // The parent's follower passes reports on, allocating, as the fork comes.
    SKIP_WHERE_A_FORK_BESIDE_BUSY_THREADS_CAN_HANG();
    const page_name page("fork-reports");
    member publisher(page);
    member follower(page);
    ASSERT_TRUE(publisher && follower);
    follower->get_statistics();
    for (member* parent : {&publisher, &follower}) {
        const std::string ended = zel_test::run_in_forked_child(
            [&] {
                seen_reports seen;
                seen.watch((*parent)->get_statistics());
                if (!eventually([&] { return seen.rounds >= 3; }, std::chrono::seconds(10))) {
                    return 1;
                }
                return (*parent)->role() == host_role::follower ? 0 : 2;
            },
            zel_test::child_exit::quick, std::chrono::seconds(30));
        EXPECT_EQ("exited with 0", ended) << (parent == &publisher ? "publisher" : "follower");
    }
}

}  // namespace
