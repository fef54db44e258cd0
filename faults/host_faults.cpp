// settings::per_host under faults, one table row per run: each mode provokes
// one fault in child processes and prints what came of it, so that the same
// program, built against two versions of the library, gives before and
// after figures. It uses the public interface only, and the page's name to
// find its file under /dev/shm. Linux only; full-shm needs root.
//
//   zel_host_faults all|<mode> [--settings precise|default|both] [--stop-seconds S]
//                   [--dead-seconds S] [--slew-ppm P]
//
//   full-shm         the first process starts while /dev/shm is full (a
//                    64 KiB tmpfs of its own, filled): how it ended, what it
//                    said, whether its time is right
//   truncate         the page's file cut to 0 under a publisher and a
//                    follower that read the time: whether each lives 2 s on
//   no-fds           a follower that can open no descriptor is first in line
//                    when the publisher is killed; a newcomer comes 0.3 s
//                    later: whether its rounds advance within 1 s
//   offset           a publisher whose clock reads 200 ms ahead (the slew
//                    shim): a newcomer joins it live, after its death, after
//                    its death with a follower left; a page whose publisher
//                    died --dead-seconds (10) earlier; and, the peer, a
//                    process alone over its first moments
//   stale-truncated  a stopped publisher's page file cut to 0: how long a
//                    newcomer's instance() takes
//   stopped          the publisher stopped (SIGSTOP) for --stop-seconds (5):
//                    a follower's largest error against CLOCK_REALTIME and
//                    its steps back, during the stop and 2 s after it; with
//                    --slew-ppm, both processes' clock (the slew shim's)
//                    slews by that much from the stop on, as a time daemon
//                    may while nobody publishes
//   fork             a publisher, a follower that asked for its registry,
//                    and a process without per_host fork a child that
//                    registers a monitor callback: its callbacks per second
//   status           a follower's role with its publisher alive, stopped and
//                    killed; the counts across the takeover; the settings
//                    after a refused page (a name of mode 0644)
//
// Errors are of readings bracketed by two of CLOCK_REALTIME at most 0.2 us
// apart. Each run's settings carry a sync_priority of their own (a setting
// Linux does not use) so that its page is its own, whatever else runs here.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zel/file_time.hpp>
#include <zel/internal/host/page.hpp>
#include <zel/internal/platform/host.hpp>
#include <zel/settings.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>
#include <zel/version.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The build names the shim it makes beside the harness.
#if !defined(ZEL_SLEW_SHIM_NAME)
#define ZEL_SLEW_SHIM_NAME "libzel_slew_shim.so"
#endif

namespace {

// ---- The fields only some versions have ----

template <class S, class = void>
struct has_role : std::false_type {};
template <class S>
struct has_role<S, std::void_t<decltype(std::declval<const S&>().role),
                               decltype(std::declval<const S&>().role_reason)>> : std::true_type {};

constexpr int no_role = -1;

template <class S>
int role_of(const S& s) {
    if constexpr (has_role<S>::value) {
        return static_cast<int>(s.role);
    } else {
        static_cast<void>(s);
        return no_role;
    }
}

template <class S>
const char* reason_of(const S& s) {
    if constexpr (has_role<S>::value) {
        return s.role_reason;
    } else {
        static_cast<void>(s);
        return nullptr;
    }
}

std::string role_name(int role) {
    switch (role) {
        case no_role:
            return "n/a";
        case 0:
            return "own";
        case 1:
            return "publisher";
        case 2:
            return "follower";
        case 3:
            return "fallback";
        default:
            return "role " + std::to_string(role);
    }
}

// ---- Clocks ----

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::int64_t ns_of(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The clock the slew shim's schedule runs on.
std::int64_t raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ns_of(ts);
}

void sleep_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

constexpr std::int64_t unix_epoch_units = 116444736000000000;
constexpr std::int64_t widest_bracket_ns = 200;
// A reading this far off is the offset page's, not a drift.
constexpr std::int64_t far_ns = 1000000;

struct reading {
    std::uint64_t units = 0;    // zel's file time
    std::int64_t error_ns = 0;  // zel's time minus CLOCK_REALTIME, at the bracket's middle
    std::int64_t half_bracket_ns = 0;
};

reading read_against_realtime(const zel::time_provider& provider) {
    timespec before, after;
    zel::FILETIME ft = {};
    clock_gettime(CLOCK_REALTIME, &before);
    provider.get_file_time(&ft);
    clock_gettime(CLOCK_REALTIME, &after);
    reading r;
    r.units = zel::file_time(&ft).units();
    const std::int64_t b = ns_of(before), a = ns_of(after);
    r.half_bracket_ns = (a - b) / 2;
    r.error_ns = (static_cast<std::int64_t>(r.units) - unix_epoch_units) * 100 - (b + (a - b) / 2);
    return r;
}

// ---- What children and the harness share ----

constexpr int most_slots = 4;
constexpr int most_phases = 6;
constexpr std::size_t text_size = 200;

// Readings of one thread, in order.
struct error_tally {
    std::int64_t samples;    // readings within widest_bracket_ns
    std::int64_t worst_ns;   // their largest |error|
    std::int64_t surest_ns;  // and the most that is certain of it, beyond the bracket
    std::int64_t steps_back;
    std::int64_t largest_back_ns;
    std::uint64_t last_units;
    double worst_at;  // seconds into the phase or window, as `at` gives them

    void add(const reading& r, double at = 0.0) {
        if (last_units != 0 && r.units < last_units) {
            ++steps_back;
            largest_back_ns =
                std::max(largest_back_ns, static_cast<std::int64_t>(last_units - r.units) * 100);
        }
        last_units = r.units;
        if (2 * r.half_bracket_ns > widest_bracket_ns) return;
        ++samples;
        if (std::abs(r.error_ns) > worst_ns) {
            worst_ns = std::abs(r.error_ns);
            worst_at = at;
        }
        surest_ns = std::max(surest_ns, std::abs(r.error_ns) - r.half_bracket_ns);
    }
};

struct phase_record {
    error_tally readings;
    error_tally back_to_back;  // another thread's, without brackets
    bool status_seen;
    int first_role, role;  // the role at the phase's start, and the last one seen
    char reason[text_size];
    std::uint64_t rounds_first, rounds_last, rounds_least, syncs_last;
};

struct slot {
    std::atomic<int> state;  // ready, threw or could not prepare
    std::atomic<int> stop;
    double instance_ms;
    char threw[text_size];
    bool per_host_after;
    double shim_offset_ns;  // NaN without the shim
    int descriptors_left;
    // The first `window` seconds after instance() returned.
    error_tally window;
    double last_far_ms;  // the last reading more than far_ns off, ms in; below 0: none
    phase_record phase[most_phases];
    double child_callbacks_per_second;
    double own_callbacks_per_second;
};

enum slot_state { starting = 0, ready = 1, threw = 2, unprepared = 3 };

struct shared_area {
    std::atomic<int> phase;
    slot slots[most_slots];
};

shared_area* area = nullptr;
int area_fd = -1;
constexpr const char* area_fd_variable = "ZEL_HOST_FAULTS_AREA_FD";

bool map_area(int fd) {
    void* p = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    area = static_cast<shared_area*>(p);
    area_fd = fd;
    return true;
}

// A memory file, not an anonymous mapping: a child that execs (under the
// shim) maps it again from the descriptor it inherits.
bool make_area() {
    const int fd = memfd_create("zel_host_faults", 0);
    if (fd < 0 || ftruncate(fd, sizeof(shared_area)) != 0) return false;
    return map_area(fd);
}

void clear_area() {
    std::memset(static_cast<void*>(area), 0, sizeof *area);
    for (slot& s : area->slots) {
        s.shim_offset_ns = NAN;
        s.last_far_ms = -1.0;
        for (phase_record& p : s.phase) p.rounds_least = UINT64_MAX;
    }
}

void copy_text(char (&to)[text_size], const char* from) {
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// ---- Settings and the page's file ----

zel::settings named_settings(const std::string& name) {
    return name == "precise" ? zel::settings::precise() : zel::settings();
}

zel::settings run_settings(const std::string& name, int tag, bool per_host) {
    zel::settings s = named_settings(name);
    s.per_host = per_host;
    s.sync_priority = tag;
    return s;
}

int new_tag() {
    static int runs = 0;
    return 1000 + static_cast<int>(getpid() % 100000) * 100 + ++runs;
}

// The file under /dev/shm that the page's name is.
std::string page_path(const std::string& settings_name, int tag) {
    const zel::settings s = run_settings(settings_name, tag, true);
    return "/dev/shm" + zel::internal::native::host_page_name(zel::internal::settings_digest(s));
}

// ---- A reader: makes the provider and reads the time until told to stop ----

struct plan {
    std::string settings = "precise";
    int tag = 0;
    int slot = 0;
    bool per_host = true;
    double window = 0.5;
    bool back_to_back = false;  // a thread that reads back to back for steps back
    bool fill_descriptors = false;
    std::function<const char*()> prepare;  // before instance(): null, or why it failed
};

double shim_offset_ns() {
    void* found = dlsym(RTLD_DEFAULT, "zel_slew_shim_offset_ns");
    if (!found) return NAN;
    long long (*offset)() = nullptr;
    std::memcpy(&offset, &found, sizeof offset);
    return static_cast<double>(offset());
}

// Lowers the descriptor limit and takes every descriptor left: how many
// were taken.
int take_every_descriptor() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    int taken = 0;
    while (open("/dev/null", O_RDONLY) >= 0) ++taken;
    return taken;
}

void note_status(phase_record& p) {
    const zel::provider_status st = zel::time_provider::status();
    const int role = role_of(st);
    const char* reason = reason_of(st);
    if (!p.status_seen || role != p.role ||
        std::strncmp(p.reason, reason ? reason : "", text_size - 1) != 0) {
        p.role = role;
        copy_text(p.reason, reason);
    }
    if (!p.status_seen) {
        p.first_role = role;
        p.rounds_first = st.rounds;
    }
    p.status_seen = true;
    p.rounds_last = st.rounds;
    p.rounds_least = std::min(p.rounds_least, st.rounds);
    p.syncs_last = st.sync_points;
}

int current_phase() {
    return std::min(std::max(area->phase.load(std::memory_order_relaxed), 0), most_phases - 1);
}

void read_back_to_back(const zel::time_provider& provider, slot& me) {
    std::uint64_t last = 0;
    while (!me.stop.load(std::memory_order_relaxed)) {
        zel::FILETIME ft = {};
        provider.get_file_time(&ft);
        reading r;
        r.units = zel::file_time(&ft).units();
        r.half_bracket_ns = widest_bracket_ns;  // no bracket: counted for its steps only
        error_tally& t = me.phase[current_phase()].back_to_back;
        // Each phase goes on from the reading before it.
        t.last_units = last;
        t.add(r);
        last = r.units;
    }
}

int reader(const plan& how) {
    slot& me = area->slots[how.slot];
    if (how.prepare) {
        if (const char* why = how.prepare()) {
            copy_text(me.threw, why);
            me.state.store(unprepared);
            return 4;
        }
    }
    zel::time_provider::configure(run_settings(how.settings, how.tag, how.per_host));
    const double began = monotonic_seconds();
    const zel::time_provider* provider = nullptr;
    try {
        provider = &zel::time_provider::instance();
    } catch (const std::exception& e) {
        copy_text(me.threw, e.what());
        me.state.store(threw);
        return 1;
    }
    const double made = monotonic_seconds();
    me.instance_ms = (made - began) * 1e3;
    me.per_host_after = zel::time_provider::configuration().per_host;
    me.shim_offset_ns = shim_offset_ns();
    if (how.fill_descriptors) me.descriptors_left = take_every_descriptor();
    me.state.store(ready);
    std::thread b2b;
    if (how.back_to_back) b2b = std::thread([&] { read_back_to_back(*provider, me); });
    std::uint64_t last = 0;
    while (!me.stop.load(std::memory_order_relaxed)) {
        const reading r = read_against_realtime(*provider);
        const double at = monotonic_seconds() - made;
        phase_record& p = me.phase[current_phase()];
        p.readings.last_units = last;
        p.readings.add(r);
        if (at < how.window) {
            me.window.add(r, at);
            if (std::abs(r.error_ns) > far_ns) me.last_far_ms = at * 1e3;
        }
        last = r.units;
        note_status(p);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (b2b.joinable()) b2b.join();
    return 0;
}

// ---- Children ----

struct child {
    pid_t pid = -1;
    int slot = 0;
    int err = -1;  // the read end of its stderr
    std::string said;
    int status = 0;
    bool ended = false;
    bool killed = false;  // by the harness
    bool hung = false;    // it did not end when told to
};

void drain(child& c) {
    if (c.err < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(c.err, buffer, sizeof buffer);
        if (got > 0) {
            c.said.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
}

// Forks a child that runs `body` with its stderr to a pipe of the
// harness's, and ends with what it returns, through exit() as a program's
// main would.
child spawn(int slot_index, const std::function<int()>& body) {
    int fds[2];
    child c;
    c.slot = slot_index;
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::exit(body());
    }
    close(fds[1]);
    c.err = fds[0];
    fcntl(c.err, F_SETFL, O_NONBLOCK);
    return c;
}

child spawn_reader(const plan& how) {
    return spawn(how.slot, [how] { return reader(how); });
}

std::string beside_harness(const char* name) {
    char self[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return name;
    self[got] = 0;
    std::string path = self;
    return path.erase(path.find_last_of('/') + 1) + name;
}

// A reader run again from the start with the slew shim preloaded, its
// schedule beginning at `start_ns` on CLOCK_MONOTONIC_RAW (before the
// schedule begins, the clock is the system's).
child spawn_under_shim(const plan& how, const std::string& schedule, std::int64_t start_ns) {
    return spawn(how.slot, [&] {
        setenv("LD_PRELOAD", beside_harness(ZEL_SLEW_SHIM_NAME).c_str(), 1);
        setenv("ZEL_SLEW_SCHEDULE", schedule.c_str(), 1);
        setenv("ZEL_SLEW_START_NS", std::to_string(start_ns).c_str(), 1);
        setenv(area_fd_variable, std::to_string(area_fd).c_str(), 1);
        const std::string tag = std::to_string(how.tag), index = std::to_string(how.slot),
                          window = std::to_string(how.window),
                          flags = std::string("-") + (how.back_to_back ? "b" : "") +
                                  (how.per_host ? "h" : "");
        const char* args[] = {"zel_host_faults", "--reader",     how.settings.c_str(), tag.c_str(),
                              index.c_str(),     window.c_str(), flags.c_str(),        nullptr};
        execv("/proc/self/exe", const_cast<char* const*>(args));
        std::perror("execv");
        return 5;
    });
}

bool reap(child& c, int options) {
    if (c.ended || c.pid <= 0) return true;
    const pid_t got = waitpid(c.pid, &c.status, options);
    if (got == c.pid) c.ended = true;
    drain(c);
    return c.ended;
}

bool alive(child& c) {
    return !reap(c, WNOHANG);
}

// Until the child is ready, or gone, or `guard` seconds have passed.
bool wait_ready(child& c, double guard) {
    const double until = monotonic_seconds() + guard;
    slot& s = area->slots[c.slot];
    while (monotonic_seconds() < until) {
        if (s.state.load() == ready) return true;
        if (s.state.load() != starting || !alive(c)) return false;
        sleep_seconds(0.001);
    }
    return false;
}

void kill_child(child& c, int sig = SIGKILL) {
    if (c.pid <= 0 || c.ended) return;
    kill(c.pid, sig);
    if (sig == SIGKILL) {
        c.killed = true;
        reap(c, 0);
    }
}

// Tells the child to stop, and kills it should it not end within `guard`.
void finish(child& c, double guard = 5.0) {
    if (c.pid <= 0) return;
    area->slots[c.slot].stop.store(1);
    const double until = monotonic_seconds() + guard;
    while (alive(c) && monotonic_seconds() < until) sleep_seconds(0.002);
    if (!c.ended) {
        c.hung = true;
        kill_child(c);
    }
    if (c.err >= 0) close(c.err);
    c.err = -1;
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGKILL:
            return "SIGKILL";
        default:
            return "signal " + std::to_string(sig);
    }
}

std::string ending(const child& c) {
    if (c.pid <= 0) return "not started";
    if (c.hung) return "hung, killed by the harness";
    if (c.killed) return "killed by the harness";
    if (!c.ended) return "running";
    if (WIFEXITED(c.status)) return "exit " + std::to_string(WEXITSTATUS(c.status));
    if (WIFSIGNALED(c.status)) {
        const int sig = WTERMSIG(c.status);
        return signal_name(sig) + " (a shell's exit " + std::to_string(128 + sig) + ")";
    }
    return "ended";
}

// What the child wrote to stderr: how many lines, and the first
// `shown` of them.
std::string said(const child& c, int shown = 1) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < c.said.size()) {
        std::size_t to = c.said.find('\n', from);
        if (to == std::string::npos) to = c.said.size();
        if (to > from) lines.push_back(c.said.substr(from, to - from));
        from = to + 1;
    }
    if (lines.empty()) return "said nothing";
    std::string text = std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines");
    for (int i = 0; i < shown && i < static_cast<int>(lines.size()); ++i) {
        text += (i == 0 ? ": \"" : " / \"") + lines[static_cast<std::size_t>(i)] + "\"";
    }
    return text;
}

// ---- Rows ----

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char text[1024];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

void row(const std::string& mode, const std::string& settings, const std::string& what,
         const std::string& result) {
    std::printf("| %s | %s | %s | %s |\n", mode.c_str(), settings.c_str(), what.c_str(),
                result.c_str());
    std::fflush(stdout);
}

std::string us(std::int64_t ns) {
    return format("%.3f us", static_cast<double>(ns) / 1e3);
}

std::string steps_text(const error_tally& t) {
    if (t.steps_back == 0) return "0 steps back";
    return format("%lld steps back (largest %s)", static_cast<long long>(t.steps_back),
                  us(t.largest_back_ns).c_str());
}

std::string error_text(const error_tally& t) {
    if (t.samples == 0) return "no bracketed reading";
    return format("largest error %s (at least %s)", us(t.worst_ns).c_str(),
                  us(std::max<std::int64_t>(t.surest_ns, 0)).c_str());
}

// The readings of one thread, and another's back-to-back ones.
error_tally merged(error_tally a, const error_tally& b) {
    if (b.steps_back > 0) {
        a.steps_back += b.steps_back;
        a.largest_back_ns = std::max(a.largest_back_ns, b.largest_back_ns);
    }
    return a;
}

std::string role_text(const phase_record& p) {
    if (!p.status_seen) return "no status";
    std::string text = role_name(p.role);
    if (p.first_role != p.role) text = role_name(p.first_role) + " then " + text;
    if (p.reason[0]) text += std::string(" (") + p.reason + ")";
    return text;
}

std::string started_text(const child& c) {
    const slot& s = area->slots[c.slot];
    if (s.state.load() == ready) return format("instance() %.1f ms", s.instance_ms);
    if (s.state.load() == threw) return std::string("instance() threw: ") + s.threw;
    return "never ready (" + ending(c) + ")";
}

plan reader_plan(const std::string& settings, int tag, int slot_index, double window = 0.5) {
    plan p;
    p.settings = settings;
    p.tag = tag;
    p.slot = slot_index;
    p.window = window;
    return p;
}

// One run: its row, a page of its own (its file removed before and after)
// and its children, every one ended with the run.
class fault_run {
public:
    fault_run(std::string mode, std::string settings, std::string label)
        : m_mode(std::move(mode)),
          m_settings(std::move(settings)),
          m_label(std::move(label)),
          m_tag(new_tag()),
          m_path(page_path(m_settings, m_tag)) {
        clear_area();
        unlink(m_path.c_str());
    }
    ~fault_run() {
        for (child& c : m_children) {
            if (c.pid > 0 && !c.ended) kill(c.pid, SIGCONT);
            finish(c);
        }
        unlink(m_path.c_str());
    }
    fault_run(const fault_run&) = delete;
    fault_run& operator=(const fault_run&) = delete;

    int tag() const { return m_tag; }
    const std::string& path() const { return m_path; }

    plan reader(int slot_index, double window = 0.5) const {
        return reader_plan(m_settings, m_tag, slot_index, window);
    }

    child& add(child c) {
        m_children.push_back(std::move(c));
        return m_children.back();
    }

    // A reader, once it is ready; null when it is not, with the row saying
    // why.
    child* start(child c) {
        child& added = add(std::move(c));
        if (wait_ready(added, 10.0)) return &added;
        report(started_text(added));
        return nullptr;
    }
    child* start(const plan& how) { return start(spawn_reader(how)); }

    // A publisher, then `follower`: false unless both are ready.
    bool start_two(const plan& follower, child** p, child** f) {
        *p = start(reader(0));
        *f = *p ? start(follower) : nullptr;
        return *f != nullptr;
    }

    void report(const std::string& result) const { row(m_mode, m_settings, m_label, result); }

private:
    std::string m_mode, m_settings, m_label;
    int m_tag;
    std::string m_path;
    std::deque<child> m_children;
};

// ---- full-shm ----

const char* fill_a_private_dev_shm() {
    if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "the mounts cannot be made private";
    }
    if (mount("zel-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) {
        return "no tmpfs can be mounted on /dev/shm";
    }
    const int fd = open("/dev/shm/filler", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return "the filler cannot be made";
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    return nullptr;
}

void full_shm(const std::string& settings) {
    fault_run run("full-shm", settings, "the first process, /dev/shm full");
    if (geteuid() != 0) return run.report("skipped: not root");
    plan how = run.reader(0, 0.1);
    how.prepare = &fill_a_private_dev_shm;
    child& c = run.add(spawn_reader(how));
    if (wait_ready(c, 10.0)) sleep_seconds(0.2);
    finish(c);
    const slot& s = area->slots[0];
    if (s.state.load() == unprepared) return run.report(std::string("skipped: ") + s.threw);
    std::string time = "no time read";
    if (s.window.samples > 0) {
        const long long tolerance_ns = named_settings(settings).tolerance_in_ns();
        time = std::string("time ") + (s.window.surest_ns <= tolerance_ns ? "within" : "BEYOND") +
               " the tolerance, " + error_text(s.window) + " over 0.1 s";
    }
    run.report(ending(c) + "; " + said(c) + "; " + started_text(c) + "; " + time);
}

// ---- truncate ----

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void truncate_live(const std::string& settings) {
    fault_run run("truncate", settings, "the page file cut to 0 under a publisher and a follower");
    child *p, *f;
    if (!run.start_two(run.reader(1), &p, &f)) return;
    sleep_seconds(0.5);
    area->phase.store(1);
    if (truncate(run.path().c_str(), 0) != 0) return run.report("cannot cut " + run.path());
    sleep_seconds(2.0);
    const bool p_lived = alive(*p), f_lived = alive(*f);
    const long size = file_size(run.path());
    area->phase.store(2);
    finish(*f);
    finish(*p);
    auto part = [](const child& c, bool lived) {
        return format("%s 2 s (%s), %s after the cut, %s", lived ? "lived" : "did NOT live",
                      ending(c).c_str(), error_text(area->slots[c.slot].phase[1].readings).c_str(),
                      said(c).c_str());
    };
    run.report("publisher " + part(*p, p_lived) + "; follower " + part(*f, f_lived) +
               format("; the file 2 s on: %ld bytes", size));
}

// ---- no-fds ----

std::string rounds_text(const phase_record& r) {
    return format("%llu -> %llu", static_cast<unsigned long long>(r.rounds_first),
                  static_cast<unsigned long long>(r.rounds_last));
}

void no_descriptors(const std::string& settings) {
    fault_run run("no-fds", settings, "the follower first in line can open no descriptor");
    plan starved = run.reader(1);
    starved.fill_descriptors = true;
    child *p, *f;
    if (!run.start_two(starved, &p, &f)) return;
    sleep_seconds(0.5);
    area->phase.store(1);
    kill_child(*p);
    sleep_seconds(0.3);
    child& n = run.add(spawn_reader(run.reader(2)));
    const bool up = wait_ready(n, 10.0);
    area->phase.store(2);
    sleep_seconds(1.0);
    area->phase.store(3);
    finish(n);
    finish(*f);
    const phase_record& page = area->slots[1].phase[2];
    const phase_record& own = area->slots[2].phase[2];
    std::string text = format("follower (%d descriptors taken) ", area->slots[1].descriptors_left) +
                       said(*f, 3) + "; over the newcomer's first 1 s the page's rounds " +
                       rounds_text(page) + (page.rounds_last > page.rounds_first ? "" : " FROZEN") +
                       " (the follower's status)";
    text += "; newcomer 0.3 s after the kill: " + started_text(n);
    if (up) text += ", its rounds " + rounds_text(own) + ", role " + role_text(own);
    run.report(text + ", " + said(n));
}

// ---- offset ----

// +100000 ppm for 2 s: 200 ms ahead from then on.
constexpr const char* ahead_schedule = "100000:2,0:100000";
// A publisher's rate is fitted over this long before it meets its fault: a
// younger line is off by its rate's error at its next round, with or
// without per_host (the peer's row shows it).
constexpr double publisher_age_seconds = 2.0;

std::string newcomer_text(const child& n, const std::string& window) {
    const slot& s = area->slots[n.slot];
    if (s.state.load() != ready) return "newcomer " + started_text(n);
    std::string text = "newcomer over its first " + window + ": " + error_text(s.window);
    if (s.window.samples > 0) text += format(" at %.0f ms", s.window.worst_at * 1e3);
    text += ", " + steps_text(s.window);
    if (s.last_far_ms >= 0) text += format(", over 1 ms off until %.0f ms", s.last_far_ms);
    return text + ", " + said(n);
}

enum class publisher_fate { lives, dies, dies_follower_left };

void offset_case(const std::string& settings, publisher_fate fate) {
    fault_run run("offset", settings,
                  fate == publisher_fate::lives ? "(a) a publisher 200 ms ahead, alive"
                  : fate == publisher_fate::dies
                      ? "(b) a publisher 200 ms ahead killed, a newcomer 0.1 s later"
                      : "(c) as (b), a follower left");
    child* p = run.start(spawn_under_shim(run.reader(0), ahead_schedule, raw_ns() - 3000000000));
    if (!p) return;
    const double shim_ms = area->slots[0].shim_offset_ns / 1e6;
    child* f = nullptr;
    if (fate == publisher_fate::dies_follower_left && !(f = run.start(run.reader(2)))) return;
    sleep_seconds(publisher_age_seconds);
    if (fate != publisher_fate::lives) {
        area->phase.store(1);
        kill_child(*p);
        sleep_seconds(0.1);
    }
    child& n = run.add(spawn_reader(run.reader(1, 0.5)));
    wait_ready(n, 10.0);
    sleep_seconds(0.6);
    finish(n);
    std::string text = std::isnan(shim_ms) ? std::string("the publisher is NOT under the shim")
                                           : format("the publisher's clock %+.1f ms", shim_ms);
    text += "; " + newcomer_text(n, "0.5 s");
    if (f) {
        finish(*f);
        const slot& fs = area->slots[2];
        text += "; follower after the kill: " + error_text(fs.phase[1].readings) +
                ", over its life " +
                steps_text(merged(fs.phase[0].readings, fs.phase[1].readings)) + ", " + said(*f);
    }
    run.report(text);
}

void long_dead(bool follower_left, double dead_seconds) {
    fault_run run("offset", "precise",
                  format("(d) publisher killed %g s earlier%s", dead_seconds,
                         follower_left ? ", a follower left" : ""));
    child* p = run.start(run.reader(0));
    if (!p || (follower_left && !run.start(run.reader(2)))) return;
    sleep_seconds(publisher_age_seconds);
    kill_child(*p);
    sleep_seconds(dead_seconds);
    child& n = run.add(spawn_reader(run.reader(1, 0.1)));
    wait_ready(n, 10.0);
    sleep_seconds(0.2);
    finish(n);
    run.report(newcomer_text(n, "100 ms"));
}

// The peer: a process of its own, without per_host, over its first moments.
void own_start(const std::string& settings, double window) {
    fault_run run("offset", settings, "(peer) without per_host, a process alone");
    plan alone = run.reader(1, window);
    alone.per_host = false;
    child& n = run.add(spawn_reader(alone));
    wait_ready(n, 10.0);
    sleep_seconds(window + 0.1);
    finish(n);
    run.report(newcomer_text(n, format("%g s", window)));
}

// ---- stale-truncated ----

void stale_truncated(const std::string& settings) {
    fault_run run("stale-truncated", settings, "the publisher stopped, the page file cut to 0");
    child* p = run.start(run.reader(0));
    if (!p) return;
    sleep_seconds(0.5);
    kill_child(*p, SIGSTOP);
    if (truncate(run.path().c_str(), 0) != 0) return run.report("cannot cut " + run.path());
    child& n = run.add(spawn_reader(run.reader(1, 0.1)));
    if (wait_ready(n, 10.0)) sleep_seconds(0.15);
    finish(n);
    kill_child(*p);
    const slot& s = area->slots[1];
    run.report("newcomer's " + started_text(n) + ", " + said(n) + ", role " +
               role_text(s.phase[0]) + ", " + error_text(s.window) + " over 0.1 s");
}

// ---- stopped ----

// The stop comes this long after the run begins: both processes ready, the
// follower's first second left out (a young line), 2 s before the stop.
constexpr double stop_after_seconds = 5.0;

void stopped(const std::string& settings, double stop_seconds, double slew_ppm) {
    fault_run run(
        "stopped", settings,
        format("the publisher stopped %g s", stop_seconds) +
            (slew_ppm != 0.0 ? format(", the clock slewing %+g ppm from then on", slew_ppm)
                             : std::string()));
    plan watched = run.reader(1);
    watched.back_to_back = true;
    const std::int64_t stop_at = raw_ns() + static_cast<std::int64_t>(stop_after_seconds * 1e9);
    // Both processes see the same system clock, slewing from the stop on.
    const std::string slew = format("%g:100000", slew_ppm);
    // And the peer: a process alone on the same clock.
    plan alone = run.reader(2);
    alone.per_host = false;
    child* p = nullptr;
    child* f = nullptr;
    if (slew_ppm == 0.0) {
        if (!run.start_two(watched, &p, &f)) return;
    } else if (!(p = run.start(spawn_under_shim(run.reader(0), slew, stop_at))) ||
               !(f = run.start(spawn_under_shim(watched, slew, stop_at))) ||
               !run.start(spawn_under_shim(alone, slew, stop_at))) {
        return;
    }
    sleep_seconds(1.0);
    area->phase.store(1);
    const double left = static_cast<double>(stop_at - raw_ns()) / 1e9;
    if (left < 1.0) return run.report("the processes were not ready in time");
    sleep_seconds(left);
    area->phase.store(2);
    kill_child(*p, SIGSTOP);
    sleep_seconds(stop_seconds);
    area->phase.store(3);
    kill_child(*p, SIGCONT);
    sleep_seconds(2.0);
    area->phase.store(4);
    finish(*f);
    finish(*p);
    const slot& s = area->slots[1];
    auto during = [&s](int phase) {
        const phase_record& r = s.phase[phase];
        return error_text(r.readings) + ", " + steps_text(merged(r.readings, r.back_to_back)) +
               ", role " + role_text(r);
    };
    std::string text = "follower before: " + error_text(s.phase[1].readings) +
                       "; during the stop: " + during(2) + "; 2 s after SIGCONT: " + during(3) +
                       "; " + said(*f);
    if (slew_ppm != 0.0) {
        const slot& peer = area->slots[2];
        text += "; the peer, a process alone on the same clock: during the stop " +
                error_text(peer.phase[2].readings) + ", 2 s after " +
                error_text(peer.phase[3].readings);
    }
    run.report(text);
}

// ---- fork ----

void count_monitor(zel::monitor_sample*, void* pv, int reason) {
    if (reason == zel::cb_sample) static_cast<std::atomic<long>*>(pv)->fetch_add(1);
}

constexpr double fork_count_seconds = 3.0;

// In a process with the provider made: forks a child that registers a
// monitor callback and counts its calls; the counts go to `me`. The
// child's registry holds the parent's callbacks too: each counts apart.
int fork_and_count(slot& me, bool observe_here) {
    static std::atomic<long> here{0}, in_child{0};
    zel::time_provider& provider = zel::time_provider::instance();
    if (observe_here) provider.get_statistics().add_monitor_callback(&count_monitor, &here);
    sleep_seconds(0.5);
    const long here_before = here.load();
    const double forked_at = monotonic_seconds();
    const pid_t c = fork();
    if (c == 0) {
        provider.get_statistics().add_monitor_callback(&count_monitor, &in_child);
        sleep_seconds(fork_count_seconds);
        me.child_callbacks_per_second = static_cast<double>(in_child.load()) / fork_count_seconds;
        _exit(0);
    }
    if (c < 0) return 2;
    const double until = forked_at + fork_count_seconds + 3.0;
    int status = 0;
    while (waitpid(c, &status, WNOHANG) == 0) {
        if (monotonic_seconds() > until) {
            copy_text(me.threw, "the forked child did not end");
            kill(c, SIGKILL);
            waitpid(c, &status, 0);
            break;
        }
        sleep_seconds(0.01);
    }
    me.own_callbacks_per_second =
        static_cast<double>(here.load() - here_before) / (monotonic_seconds() - forked_at);
    return 0;
}

enum class forker { publisher, follower, alone };

void fork_case(const std::string& settings, forker who) {
    fault_run run("fork", settings,
                  who == forker::publisher  ? "(a) a publisher forks"
                  : who == forker::follower ? "(b) a follower that observes forks"
                                            : "(c) without per_host, a process forks");
    if (who == forker::follower && !run.start(run.reader(0))) return;
    slot& me = area->slots[1];
    const zel::settings chosen = run_settings(settings, run.tag(), who != forker::alone);
    child& x = run.add(spawn(1, [chosen, who, &me] {
        zel::time_provider::configure(chosen);
        return fork_and_count(me, who == forker::follower);
    }));
    const double until = monotonic_seconds() + fork_count_seconds + 15.0;
    while (alive(x) && monotonic_seconds() < until) sleep_seconds(0.01);
    finish(x);
    std::string text =
        format("the child's callbacks: %.1f a second", me.child_callbacks_per_second);
    if (who == forker::follower) {
        text += format(" (the follower's own: %.1f)", me.own_callbacks_per_second);
    }
    if (me.threw[0]) text += std::string("; ") + me.threw;
    run.report(text + "; " + ending(x) + ", " + said(x));
}

// ---- status ----

std::string counts_text(const phase_record& before, const phase_record& after) {
    return format("rounds %llu -> %llu at the least, %llu 1 s on (%s); sync points %llu -> %llu",
                  static_cast<unsigned long long>(before.rounds_last),
                  static_cast<unsigned long long>(after.rounds_least),
                  static_cast<unsigned long long>(after.rounds_last),
                  after.rounds_least < before.rounds_last ? "WENT BACK" : "never back",
                  static_cast<unsigned long long>(before.syncs_last),
                  static_cast<unsigned long long>(after.syncs_last));
}

void follower_roles() {
    fault_run run("status", "precise", "a follower's role; its counts across the takeover");
    child *p, *f;
    if (!run.start_two(run.reader(1), &p, &f)) return;
    sleep_seconds(2.0);
    area->phase.store(1);
    kill_child(*p, SIGSTOP);
    sleep_seconds(1.0);
    area->phase.store(2);
    kill_child(*p, SIGCONT);
    sleep_seconds(1.0);
    area->phase.store(3);
    kill_child(*p);
    sleep_seconds(1.0);
    area->phase.store(4);
    finish(*f);
    const slot& s = area->slots[1];
    run.report("publisher alive: " + role_text(s.phase[0]) + "; stopped: " + role_text(s.phase[1]) +
               "; running again: " + role_text(s.phase[2]) + "; killed: " + role_text(s.phase[3]) +
               "; " + counts_text(s.phase[2], s.phase[3]) + "; " + said(*f));
}

void refused_settings() {
    fault_run run("status", "precise", "a page refused (its name of mode 0644)");
    const int fd = open(run.path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0) return run.report("no name made");
    close(fd);
    child* n = run.start(run.reader(2));
    if (!n) return;
    sleep_seconds(0.1);
    finish(*n);
    const slot& s = area->slots[2];
    run.report(std::string("configuration().per_host ") + (s.per_host_after ? "true" : "false") +
               ", role " + role_text(s.phase[0]) + ", " + said(*n));
}

// ---- main ----

struct options {
    std::string mode;
    std::string settings = "both";
    double stop_seconds = 5.0;
    double dead_seconds = 10.0;
    double slew_ppm = 0.0;
};

std::vector<std::string> settings_list(const options& opt) {
    if (opt.settings == "both") return {"precise", "default"};
    return {opt.settings};
}

bool run_mode(const std::string& mode, const options& opt) {
    const std::vector<std::string> each = settings_list(opt);
    const bool all = mode == "all";
    bool known = false;
    auto wants = [&](const char* name) {
        const bool yes = all || mode == name;
        known = known || yes;
        return yes;
    };
    if (wants("full-shm")) {
        for (const std::string& s : each) full_shm(s);
    }
    if (wants("truncate")) {
        for (const std::string& s : each) truncate_live(s);
    }
    if (wants("no-fds")) {
        for (const std::string& s : each) no_descriptors(s);
    }
    if (wants("offset")) {
        for (const std::string& s : each) {
            for (publisher_fate fate : {publisher_fate::lives, publisher_fate::dies,
                                        publisher_fate::dies_follower_left}) {
                offset_case(s, fate);
            }
        }
        for (const std::string& s : each) own_start(s, 0.5);
        if (opt.settings != "default") {
            long_dead(false, opt.dead_seconds);
            long_dead(true, opt.dead_seconds);
            own_start("precise", 0.1);
        }
    }
    if (wants("stale-truncated")) {
        for (const std::string& s : each) stale_truncated(s);
    }
    if (wants("stopped")) {
        for (const std::string& s : each) stopped(s, opt.stop_seconds, opt.slew_ppm);
    }
    if (wants("fork")) {
        for (const std::string& s : each) {
            for (forker who : {forker::publisher, forker::follower, forker::alone}) {
                fork_case(s, who);
            }
        }
    }
    if (wants("status")) {
        follower_roles();
        refused_settings();
    }
    return known;
}

bool parse(int argc, char** argv, options& opt) {
    if (argc < 2) return false;
    opt.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--settings") {
            opt.settings = argv[i + 1];
        } else if (flag == "--stop-seconds") {
            opt.stop_seconds = std::atof(argv[i + 1]);
        } else if (flag == "--dead-seconds") {
            opt.dead_seconds = std::atof(argv[i + 1]);
        } else if (flag == "--slew-ppm") {
            opt.slew_ppm = std::atof(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 0 &&
           (opt.settings == "both" || opt.settings == "precise" || opt.settings == "default");
}

// A reader run again under the shim:
//   --reader <settings> <tag> <slot> <window> -[b][h]
// (b: a back-to-back reader too; h: per_host).
int exec_reader(int argc, char** argv) {
    const char* fd = std::getenv(area_fd_variable);
    if (argc != 7 || !fd || !map_area(std::atoi(fd))) return 6;
    plan how = reader_plan(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    how.slot = std::min(std::max(how.slot, 0), most_slots - 1);
    how.back_to_back = std::strchr(argv[6], 'b') != nullptr;
    how.per_host = std::strchr(argv[6], 'h') != nullptr;
    return reader(how);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reader") == 0) return exec_reader(argc, argv);
    options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: %s all|full-shm|truncate|no-fds|offset|stale-truncated|stopped|fork|"
                     "status [--settings precise|default|both] [--stop-seconds S] "
                     "[--dead-seconds S] [--slew-ppm P]; see the source's head\n",
                     argv[0]);
        return 2;
    }
    if (!make_area()) {
        std::perror("zel_host_faults: shared memory");
        return 1;
    }
    std::printf("zel %d.%d.%d, provider_status::role %s\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR,
                ZEL_VERSION_PATCH, has_role<zel::provider_status>::value ? "present" : "absent");
    std::printf("| mode | settings | run | what came of it |\n|---|---|---|---|\n");
    if (!run_mode(opt.mode, opt)) {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], opt.mode.c_str());
        return 2;
    }
    return 0;
}
