// The table's rows, their texts, and one run: a page of its own and its
// children, every one ended with the run.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "host_faults_children.hpp"
#include "host_faults_reader.hpp"
#include "host_faults_settings.hpp"
#include "host_faults_shared.hpp"
#include "host_faults_versions.hpp"

namespace host_faults {

// ---- Rows ----

inline std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text at 1023 characters, so long rows are joined from several strings instead.
inline std::string format(const char* f, ...) {
    char text[1024];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

inline void row(const std::string& mode, const std::string& settings, const std::string& what,
                const std::string& result) {
    std::printf("| %s | %s | %s | %s |\n", mode.c_str(), settings.c_str(), what.c_str(),
                result.c_str());
    std::fflush(stdout);
}

inline std::string us(std::int64_t ns) {
    return format("%.3f us", static_cast<double>(ns) / 1e3);
}

inline std::string steps_text(const error_tally& t) {
    if (t.steps_back == 0) return "0 steps back";
    return format("%lld steps back (largest %s)", static_cast<long long>(t.steps_back),
                  us(t.largest_back_ns).c_str());
}

// An error of 500 ns read with a half bracket of 200 ns gives "largest error 0.500 us (at least
// 0.300 us)": the bracket could explain the other 200 ns.
inline std::string error_text(const error_tally& t) {
    if (t.samples == 0) return "no bracketed reading";
    return format("largest error %s (at least %s)", us(t.worst_ns).c_str(),
                  us(std::max<std::int64_t>(t.surest_ns, 0)).c_str());
}

// The readings of one thread, and another's back-to-back ones.
inline error_tally merged(error_tally a, const error_tally& b) {
    // Takes only the steps from b; samples and errors stay those of a. Two steps (largest 300 ns)
    // and one of 500 ns give three, largest 500 ns.
    if (b.steps_back > 0) {
        a.steps_back += b.steps_back;
        a.largest_back_ns = std::max(a.largest_back_ns, b.largest_back_ns);
    }
    return a;
}

// Shows the phase's first and last roles, not those between: 2 then 1 reads "follower then
// publisher", but 1, 2, 1 reads just "publisher".
inline std::string role_text(const phase_record& p) {
    if (!p.status_seen) return "no status";
    std::string text = role_name(p.role);
    if (p.first_role != p.role) text = role_name(p.first_role) + " then " + text;
    if (p.reason[0]) text += std::string(" (") + p.reason + ")";
    return text;
}

inline std::string started_text(const child& c) {
    const slot& s = area->slots[c.slot];
    if (s.state.load() == ready) return format("instance() %.1f ms", s.instance_ms);
    if (s.state.load() == threw) return std::string("instance() threw: ") + s.threw;
    return "never ready (" + ending(c) + ")";
}

inline plan reader_plan(const std::string& settings, int tag, int slot_index, double window = 0.5) {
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
    // The area is shared by all runs and wiped here, so one run must be over, its children ended,
    // before the next is constructed.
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
            // A test that returns early may leave a child stopped, and a stopped process cannot
            // see its stop flag. The pid check matters because kill() with 0 or -1 signals a whole
            // group or more.
            if (c.pid > 0 && !c.ended) kill(c.pid, SIGCONT);
            finish(c);
        }
        unlink(m_path.c_str());
    }
    fault_run(const fault_run&) = delete;
    fault_run& operator=(const fault_run&) = delete;

    int tag() const { return m_tag; }
    const std::string& path() const { return m_path; }

    // Uses the settings name and tag that m_path was built from, so with per_host left true the
    // child's settings are those whose digest names the page this run unlinks.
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
        // Added before the wait, so the destructor also ends a child that never becomes ready.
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
        // When the publisher fails, the follower is not spawned and *f is null, so this one test
        // covers both.
        return *f != nullptr;
    }

    void report(const std::string& result) const { row(m_mode, m_settings, m_label, result); }

private:
    // Members are initialized in declaration order, and m_path is computed from m_settings and
    // m_tag, so it must stay below them.
    std::string m_mode, m_settings, m_label;
    int m_tag;
    std::string m_path;
    // A deque, because add() and start() hand out references and pointers that callers keep while
    // more children are added; a vector could move its elements.
    std::deque<child> m_children;
};

}  // namespace host_faults
