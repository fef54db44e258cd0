// The page between processes: two links in one process are two opens of
// the page, as two processes have; a forked child is a process of its own.
#include <zel/internal/host/host_link.hpp>
#include <zel/settings.hpp>

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "forked_child.hpp"

namespace {

using zel::internal::host_link;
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
};

std::unique_ptr<host_link> join(const page_name& page, std::string* why = nullptr) {
    std::string reason;
    std::unique_ptr<host_link> link = host_link::open(shared_settings(), page.name, &reason);
    if (why) *why = reason;
    return link;
}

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

time_data current(const host_link& link) {
    time_data td;
    link.calibration().read(td);
    return td;
}

TEST(host_link, the_first_publishes_and_the_next_reads_the_same_calibration) {
    const page_name page("same");
    std::unique_ptr<host_link> first = join(page);
    ASSERT_TRUE(first);
    std::unique_ptr<host_link> second = join(page);
    ASSERT_TRUE(second);
    EXPECT_EQ(host_role::publisher, first->role());
    EXPECT_EQ(host_role::follower, second->role());
    // Both map one page: the same buffer, whatever the publisher does meanwhile.
    EXPECT_NE(&first->calibration(), &second->calibration());
    for (int i = 0; i < 100; ++i) {
        const time_data a = current(*first);
        const time_data b = current(*second);
        const time_data c = current(*first);
        EXPECT_TRUE(b.point == a.point || b.point == c.point);
    }
    zel::provider_status s;
    second->status(s);
    EXPECT_TRUE(s.calibrated);
    EXPECT_EQ(zel::sync_source::precise_time, s.source);
}

TEST(host_link, a_follower_carries_on_from_the_page_when_the_publisher_ends) {
    const page_name page("succession");
    std::unique_ptr<host_link> first = join(page);
    std::unique_ptr<host_link> second = join(page);
    std::unique_ptr<host_link> third = join(page);
    ASSERT_TRUE(first && second && third);
    const time_data last = current(*first);
    first.reset();
    ASSERT_TRUE(eventually([&] {
        return second->role() == host_role::publisher || third->role() == host_role::publisher;
    }));
    // One successor, and it starts where the page was: the same calibration
    // until its first round.
    EXPECT_NE(second->role(), third->role());
    const time_data next = current(*second);
    EXPECT_TRUE(next.point == last.point || next.point.filetime() >= last.point.filetime());
    // The one left is a follower of the successor.
    host_link& follower = second->role() == host_role::follower ? *second : *third;
    host_link& successor = second->role() == host_role::publisher ? *second : *third;
    const time_data before = current(successor);
    ASSERT_TRUE(eventually([&] { return !(current(successor).point == before.point); }));
    EXPECT_TRUE(eventually([&] { return current(follower).point == current(successor).point; }));
}

TEST(host_link, a_follower_takes_over_from_a_publisher_killed_outright) {
    SKIP_WHERE_FORKED_CHILDREN_CANNOT_RUN_THREADS();
    const page_name page("killed");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<host_link> link = join(page);
        const char answer = link && link->role() == host_role::publisher ? 'p' : 'x';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    // Should the child die first, the read ends instead of waiting.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(1, read(ready[0], &answer, 1));
    ASSERT_EQ('p', answer);
    std::unique_ptr<host_link> follower = join(page);
    ASSERT_TRUE(follower);
    EXPECT_EQ(host_role::follower, follower->role());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
    close(ready[0]);
}

TEST(host_link, a_forked_child_of_the_publisher_does_not_keep_the_lock) {
    const page_name page("forked");
    std::unique_ptr<host_link> publisher = join(page);
    ASSERT_TRUE(publisher);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    std::unique_ptr<host_link> follower = join(page);
    ASSERT_TRUE(follower);
    publisher.reset();
    EXPECT_TRUE(eventually([&] { return follower->role() == host_role::publisher; }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// What the follower's observers got.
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
};

TEST(host_link, the_publishers_rounds_reach_the_followers_observers) {
    const page_name page("observers");
    std::unique_ptr<host_link> publisher = join(page);
    std::unique_ptr<host_link> follower = join(page);
    ASSERT_TRUE(publisher && follower);
    seen_reports own, followed;
    publisher->get_statistics().add_sync_callback(&seen_reports::on_sync, &own);
    publisher->get_statistics().add_monitor_callback(&seen_reports::on_round, &own);
    follower->get_statistics().add_sync_callback(&seen_reports::on_sync, &followed);
    follower->get_statistics().add_monitor_callback(&seen_reports::on_round, &followed);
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

TEST(host_link, a_follower_starts_passing_reports_on_only_once_asked_for_its_registry) {
    // Every follower woken for every report would cost the host far more
    // than its one tuner; one that has no observers is never woken.
    const page_name page("asked");
    std::unique_ptr<host_link> publisher = join(page);
    const int before = threads_of_this_process();
    std::unique_ptr<host_link> follower = join(page);
    ASSERT_TRUE(publisher && follower);
    const int following = threads_of_this_process();
    follower->get_statistics();
    follower->get_statistics();
    EXPECT_EQ(following + 1, threads_of_this_process());
    // The thread blocked on the lock, and no other.
    EXPECT_EQ(before + 1, following);
}

TEST(host_link, a_page_of_the_wrong_mode_is_refused) {
    const page_name page("mode");
    {
        std::unique_ptr<host_link> publisher = join(page);
        ASSERT_TRUE(publisher);
    }
    const std::string path = "/dev/shm" + page.name;
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    std::string why;
    EXPECT_FALSE(join(page, &why));
    EXPECT_EQ("its mode is not 0600", why);
}

TEST(host_link, a_page_held_by_another_but_spoiled_is_refused) {
    const page_name page("spoiled");
    std::unique_ptr<host_link> publisher = join(page);
    ASSERT_TRUE(publisher);
    // Spoil the magic number through a mapping of our own.
    zel::internal::native::host_segment segment;
    ASSERT_EQ(nullptr, segment.open(page.name));
    auto* writable =
        static_cast<zel::internal::host_page*>(segment.map_write(sizeof(zel::internal::host_page)));
    ASSERT_NE(nullptr, writable);
    writable->magic.store(0);
    std::string why;
    EXPECT_FALSE(join(page, &why));
    EXPECT_EQ("wrong magic number", why);
}

TEST(host_link, a_publisher_finding_a_good_page_without_a_holder_carries_on_from_it) {
    const page_name page("carry");
    time_data last;
    {
        std::unique_ptr<host_link> publisher = join(page);
        ASSERT_TRUE(publisher);
        last = current(*publisher);
    }
    std::unique_ptr<host_link> next = join(page);
    ASSERT_TRUE(next);
    EXPECT_EQ(host_role::publisher, next->role());
    const time_data now = current(*next);
    EXPECT_TRUE(now.point == last.point || now.point.filetime() >= last.point.filetime());
}

}  // namespace
