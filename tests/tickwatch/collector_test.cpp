// The collector's file names, date-time text and recorders, and what it
// asks of the platform.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zel/time_provider.hpp>

#include "collector.hpp"
#include "console_platform.hpp"
#include "run_status.hpp"

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "forked_child.hpp"
#endif

namespace {

// 2003-12-15 13:45:01.123 UTC.
constexpr std::uint64_t pc7_start = 127159695011230000ull;

system_time calendar(int year, int month, int day, int hour, int minute, int second, int ms) {
    system_time t;
    zel::SYSTEMTIME* st = t;
    st->wYear = static_cast<std::uint16_t>(year);
    st->wMonth = static_cast<std::uint16_t>(month);
    st->wDay = static_cast<std::uint16_t>(day);
    st->wHour = static_cast<std::uint16_t>(hour);
    st->wMinute = static_cast<std::uint16_t>(minute);
    st->wSecond = static_cast<std::uint16_t>(second);
    st->wMilliseconds = static_cast<std::uint16_t>(ms);
    return t;
}

zel::FILETIME filetime_of(std::uint64_t units) {
    return zel::file_time(units).filetime();
}

template <class T>
std::string text_of(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(data_file_name, is_computer_prefix_date_and_time_of_day_with_every_field_padded) {
    struct {
        const char* computer;
        const char* prefix;
        system_time time;
        const char* expected;
    } const cases[] = {
        {"PC7", "synch_data_", calendar(2003, 12, 15, 13, 45, 1, 123),
         "PC7_synch_data_20031215_134501123.log"},
        {"PC7", "monitor_data_", calendar(2003, 12, 15, 13, 45, 1, 123),
         "PC7_monitor_data_20031215_134501123.log"},
        {"PC7", "synch_data_", system_time(), "PC7_synch_data_00000000_000000000.log"},
        {"LAB-SERVER-0042", "monitor_data_", calendar(987, 3, 5, 4, 6, 8, 7),
         "LAB-SERVER-0042_monitor_data_09870305_040608007.log"},
        {"", "synch_data_", calendar(2024, 1, 2, 0, 0, 9, 70),
         "_synch_data_20240102_000009070.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, makeDataFilename(c.computer, c.prefix, c.time));
    }
}

TEST(data_file_name, starts_with_this_computers_name) {
    const std::string name = computerName();
    ASSERT_FALSE(name.empty());
    const system_time t = calendar(2003, 12, 15, 13, 45, 1, 123);
    EXPECT_EQ(name + "_synch_data_20031215_134501123.log", makeDataFilename("synch_data_", t));
}

#if !defined(_WIN32)
// Files named on this host must be names Windows takes, as a Windows
// computer's would be.
TEST(computer_name, is_the_host_names_first_label_in_15_characters_that_windows_takes) {
    struct {
        const char* host;
        const char* expected;
    } const cases[] = {
        {"pc7", "pc7"},
        {"Lab-Server-0042.example.org", "Lab-Server-0042"},
        {"abcdefghijklmnopq", "abcdefghijklmno"},
        {"x \\/:*?\"<>|y", "x----------y"},
        {"a\tb\001c\177", "a-b-c-"},
        {".example.org", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, computerNameOf(c.host)) << c.host;
    }
}
#endif

TEST(date_time_text, is_utc_calendar_time_to_whole_milliseconds_with_every_field_padded) {
    struct {
        std::uint64_t units;
        const char* expected;
    } const cases[] = {
        {0, "1601-01-01 00:00:00.000"},
        {pc7_start, "2003-12-15 13:45:01.123"},
        {133540851680070000ull, "2024-03-05 04:06:08.007"},
        // The fraction of a millisecond is cut, not rounded.
        {133540851680070000ull + 9999, "2024-03-05 04:06:08.007"},
        // No calendar form: the zero-filled record is written.
        {0xFFFFFFFFFFFFFFFFull, "0000-00-00 00:00:00.000"},
    };
    for (const auto& c : cases) {
        const zel::FILETIME ft = filetime_of(c.units);
        EXPECT_EQ(c.expected, text_of(zel::file_time(c.units))) << c.units;
        EXPECT_EQ(c.expected, text_of(system_time(&ft))) << c.units;
    }
    EXPECT_EQ("0000-00-00 00:00:00.000", text_of(system_time()));
    // It pads with '0'; the stream keeps its own fill.
    std::ostringstream os;
    os.fill('*');
    os << system_time();
    EXPECT_EQ('*', os.fill());
}

// A data file in memory: it takes whole lines until `room` characters are
// used, then fails with `error`, as a full disk or a file-size limit does
// once the file cuts itself back.
class memory_file {
public:
    explicit memory_file(std::size_t room = std::string::npos, std::error_code error = {})
        : m_room(room), m_error(error) {}

    bool append(const std::string& line, std::error_code& reason) {
        ++m_appends;
        if (line.size() > m_room - m_taken.size()) {
            reason = m_error;
            return false;
        }
        m_taken += line;
        return true;
    }

    data_file as_data_file(const std::string& name,
                           std::function<void(const std::string&)> reportError = {}) {
        return {[this](const std::string& line, std::error_code& reason) {
                    return append(line, reason);
                },
                name, false, std::move(reportError)};
    }

    const std::string& taken() const { return m_taken; }
    int appends() const { return m_appends; }

private:
    std::size_t m_room;
    std::error_code m_error;
    std::string m_taken;
    int m_appends = 0;
};

class recorder : public ::testing::Test {
protected:
    static zel::FILETIME stamp() { return filetime_of(pc7_start); }

    std::string sync_row(zel::sync_sample sample) {
        memory_file memory;
        data_file file = memory.as_data_file("PC7_synch_data.log");
        synchDataCallback(&sample, &file, zel::cb_sample);
        EXPECT_FALSE(file.failed);
        return memory.taken();
    }

    std::string monitor_row(zel::monitor_sample sample) {
        memory_file memory;
        data_file file = memory.as_data_file("PC7_monitor_data.log");
        monitorDataCallback(&sample, &file, zel::cb_sample);
        EXPECT_FALSE(file.failed);
        return memory.taken();
    }
};

TEST_F(recorder, writes_the_header_line_when_registered) {
    memory_file sync, monitor;
    data_file sync_file = sync.as_data_file("sync.log");
    data_file monitor_file = monitor.as_data_file("monitor.log");
    zel::sync_sample empty_sync;
    zel::monitor_sample empty_monitor;
    synchDataCallback(&empty_sync, &sync_file, zel::cb_added);
    monitorDataCallback(&empty_monitor, &monitor_file, zel::cb_added);
    EXPECT_EQ(
        "Time,Outer loops,Inner loops,Counter,Filetime (counter),Filetime,"
        "Accuracy (counter ticks),Tick increment\n",
        sync.taken());
    EXPECT_EQ(
        "Time,Elapsed(s),Filtered diff(s),Raw diff(s),Error,Frequency(Hz),Filtered next(s),"
        "Raw next(s)\n",
        monitor.taken());
}

TEST_F(recorder, sync_row_puts_outer_loops_first_and_writes_64_bit_values_in_full) {
    // inner 77240, outer 2; every 64-bit value needs more than 32 bits.
    zel::sync_sample sample(77240, 2,
                            zel::sync_point(-9000000000ll, 133540851680070000ull, 5000000001ll,
                                            4294967296ull + 156250));
    sample.stamp = stamp();
    EXPECT_EQ(
        "2003-12-15 13:45:01.123,2,77240,-9000000000,133540851680070000,"
        "2024-03-05 04:06:08.007,5000000001,4295123546\n",
        sync_row(sample));

    zel::sync_sample empty;
    empty.stamp = stamp();
    EXPECT_EQ("2003-12-15 13:45:01.123,0,0,0,0,1601-01-01 00:00:00.000,0,0\n", sync_row(empty));
}

TEST_F(recorder, monitor_row_has_fixed_digits_per_column) {
    const struct {
        double elapsed, filtered_diff, raw_diff, error, frequency, filtered_next, raw_next;
        const char* expected;
    } cases[] = {
        {1.5, -1.5e-6, 2.5e-5, -3.25e-7, 3579545.6, 0.01, 948.129466039,
         "1.50,-0.000001500,0.000025000,-0.000000325,3579546,0.010000000,948.129466039"},
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
         "0.00,0.000000000,0.000000000,0.000000000,0,0.000000000,0.000000000"},
        {12345.678, 4e-10, -6e-10, 1e-12, 2.6, -0.25, 10.0,
         "12345.68,0.000000000,-0.000000001,0.000000000,3,-0.250000000,10.000000000"},
    };
    for (const auto& c : cases) {
        zel::monitor_sample sample;
        sample.stamp = stamp();
        sample.elapsed = c.elapsed;
        sample.filtered_diff = c.filtered_diff;
        sample.raw_diff = c.raw_diff;
        sample.error = c.error;
        sample.frequency = c.frequency;
        sample.filtered_next = c.filtered_next;
        sample.raw_next = c.raw_next;
        EXPECT_EQ(std::string("2003-12-15 13:45:01.123,") + c.expected + "\n", monitor_row(sample));
        // The figures the file has no column for stay out of it.
        sample.stepped = 1;
        sample.offset = sample.residual = sample.span = sample.next_round = 7.0;
        sample.fitted_frequency = 3579545.0;
        EXPECT_EQ(std::string("2003-12-15 13:45:01.123,") + c.expected + "\n", monitor_row(sample));
    }
}

TEST_F(recorder, writes_nothing_at_the_removal_or_for_an_unknown_reason) {
    zel::sync_sample sync;
    zel::monitor_sample monitor;
    memory_file memory;
    data_file file = memory.as_data_file("any.log");
    for (int reason : {-1, static_cast<int>(zel::cb_removed), 3, 42}) {
        synchDataCallback(&sync, &file, reason);
        monitorDataCallback(&monitor, &file, reason);
    }
    EXPECT_EQ(0, memory.appends());
}

std::string file_content(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of a test's own, removed at the end.
class scratch_folder {
public:
    explicit scratch_folder(const std::string& name)
        : m_path(std::filesystem::path(::testing::TempDir()) / name) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directory(m_path);
    }
    ~scratch_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// The text as a text stream writes it on this platform.
std::string with_line_ends(const std::string& text) {
#if defined(_WIN32)
    std::string crlf;
    for (const char c : text) crlf += '\n' == c ? std::string("\r\n") : std::string(1, c);
    return crlf;
#else
    return text;
#endif
}

// A process that ends without its orderly stop, killed or out of power, keeps
// every line that the recorders had written; the removal has nothing left.
TEST_F(recorder, every_line_is_in_the_file_when_the_recorder_returns) {
    const scratch_folder folder("tickwatch_rows");
    line_file sync, monitor;
    ASSERT_EQ(data_file_created, sync.create(folder.file("synch.log")));
    ASSERT_EQ(data_file_created, monitor.create(folder.file("monitor.log")));
    data_file sync_file = dataFileOn(sync, folder.file("synch.log"));
    data_file monitor_file = dataFileOn(monitor, folder.file("monitor.log"));
    zel::sync_sample sync_sample;
    zel::monitor_sample monitor_sample;
    synchDataCallback(&sync_sample, &sync_file, zel::cb_added);
    monitorDataCallback(&monitor_sample, &monitor_file, zel::cb_added);
    std::string sync_lines = synchDataHeader();
    std::string monitor_lines = monitorDataHeader();
    EXPECT_EQ(with_line_ends(sync_lines), file_content(sync_file.name));
    EXPECT_EQ(with_line_ends(monitor_lines), file_content(monitor_file.name));
    for (int row = 1; row <= 3; ++row) {
        synchDataCallback(&sync_sample, &sync_file, zel::cb_sample);
        monitorDataCallback(&monitor_sample, &monitor_file, zel::cb_sample);
        sync_lines += synchDataRow(sync_sample);
        monitor_lines += monitorDataRow(monitor_sample);
        EXPECT_EQ(with_line_ends(sync_lines), file_content(sync_file.name));
        EXPECT_EQ(with_line_ends(monitor_lines), file_content(monitor_file.name));
    }
    synchDataCallback(&sync_sample, &sync_file, zel::cb_removed);
    monitorDataCallback(&monitor_sample, &monitor_file, zel::cb_removed);
    EXPECT_EQ(with_line_ends(sync_lines), file_content(sync_file.name));
    EXPECT_EQ(with_line_ends(monitor_lines), file_content(monitor_file.name));
    EXPECT_FALSE(sync_file.failed || monitor_file.failed);
}

// Registration, three reports and the removal, as the registry makes them.
void record_a_run(void (*recorder)(zel::sync_sample*, void*, int), data_file& file) {
    zel::sync_sample sample;
    recorder(&sample, &file, zel::cb_added);
    for (int i = 0; i < 3; ++i) recorder(&sample, &file, zel::cb_sample);
    recorder(&sample, &file, zel::cb_removed);
}

void record_a_run(void (*recorder)(zel::monitor_sample*, void*, int), data_file& file) {
    zel::monitor_sample sample;
    recorder(&sample, &file, zel::cb_added);
    for (int i = 0; i < 3; ++i) recorder(&sample, &file, zel::cb_sample);
    recorder(&sample, &file, zel::cb_removed);
}

#if defined(_WIN32)
const int disk_full_system_error = ERROR_DISK_FULL;
#else
const int disk_full_system_error = ENOSPC;
#endif

// The file keeps the lines before the failure, whole, and is not tried again:
// a later row would leave a gap where the lost one was.
TEST_F(recorder, the_first_failed_write_of_a_file_is_reported_once_and_ends_the_file) {
    const std::string no_space = std::generic_category().message(ENOSPC);
    struct {
        const char* what;
        std::size_t room;
        std::error_code error;
        std::string reason;
        int lines_taken;
    } const cases[] = {
        {"the header fails", 20, {ENOSPC, std::generic_category()}, no_space, 0},
        {"a row fails",
         200,
         {EFBIG, std::generic_category()},
         std::generic_category().message(EFBIG),
         2},
        {"a system error that has a POSIX meaning",
         200,
         {disk_full_system_error, std::system_category()},
         no_space,
         2},
        {"the system gives no reason", 200, {}, "the data could not be written", 2},
        {"everything fits", std::string::npos, {}, "", 4},
    };
    for (const auto& c : cases) {
        for (const bool monitor : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (monitor ? " (monitor)" : " (sync)"));
            memory_file memory(c.room, c.error);
            std::vector<std::string> reported;
            data_file file = memory.as_data_file(
                "PC7_data.log", [&reported](const std::string& line) { reported.push_back(line); });
            if (monitor) {
                record_a_run(monitorDataCallback, file);
            } else {
                record_a_run(synchDataCallback, file);
            }
            EXPECT_EQ(c.lines_taken,
                      std::count(memory.taken().begin(), memory.taken().end(), '\n'));
            if (c.reason.empty()) {
                EXPECT_FALSE(file.failed);
                EXPECT_TRUE(reported.empty());
                continue;
            }
            EXPECT_TRUE(file.failed);
            ASSERT_EQ(1u, reported.size());
            EXPECT_EQ("ERROR: PC7_data.log: " + c.reason, reported[0]);
            EXPECT_EQ(c.lines_taken + 1, memory.appends());
        }
    }
}

TEST_F(recorder, reports_on_standard_error_by_default) {
    memory_file memory(0, {ENOSPC, std::generic_category()});
    data_file file = memory.as_data_file("PC7_data.log");
    std::ostringstream errors;
    std::streambuf* const cerr_buffer = std::cerr.rdbuf(errors.rdbuf());
    record_a_run(synchDataCallback, file);
    std::cerr.rdbuf(cerr_buffer);
    EXPECT_EQ("ERROR: PC7_data.log: " + std::generic_category().message(ENOSPC) + "\n",
              errors.str());
}

TEST(line_file, is_created_anew_and_never_on_a_taken_name) {
    namespace fs = std::filesystem;
    const scratch_folder folder("tickwatch_creation_test");
    const std::string name = folder.file("PC7_synch_data_20031215_134501123.log");

    line_file file;
    EXPECT_EQ(data_file_created, file.create(name));
    file.close();
    EXPECT_EQ("", file_content(name));
    { std::ofstream(name.c_str(), std::ios::binary) << "earlier run\n"; }
    EXPECT_EQ(data_file_name_taken, file.create(name));
    EXPECT_EQ("earlier run\n", file_content(name));
    fs::create_directory(folder.path() / "folder.log");
    EXPECT_EQ(data_file_name_taken, file.create(folder.file("folder.log")));
    EXPECT_EQ(data_file_not_created, file.create((folder.path() / "missing" / "x.log").string()));
#if !defined(_WIN32)
    // Even a link to nowhere: creating through it would write where it points.
    fs::create_symlink(folder.path() / "elsewhere.log", folder.path() / "link.log");
    EXPECT_EQ(data_file_name_taken, file.create(folder.file("link.log")));
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.log"));
#endif

    // What an attempt created and gave up is free again.
    deleteFile(name);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(data_file_created, file.create(name));
}

#if !defined(_WIN32)
// Runs `body` in a forked child and gives what it told, or how it ended
// when it told nothing.
std::string told_by_child(const std::function<std::string()>& body) {
    int ends[2];
    if (0 != pipe(ends)) return "no pipe";
    const std::string ended = zel_test::run_in_forked_child(
        [&body, &ends] {
            close(ends[0]);
            const std::string told = body();
            return told.size() == static_cast<std::size_t>(write(ends[1], told.data(), told.size()))
                       ? 0
                       : 1;
        },
        zel_test::child_exit::quick);
    close(ends[1]);
    std::string told;
    char chunk[256];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) told.append(chunk, n);
    close(ends[0]);
    return "exited with 0" == ended ? told : ended;
}

// Appends a line of each length (its last character the '\n') to a new
// file, and tells what each append gave: + for a line in the file, or the
// error; then the file's size, and whether it holds anything but the lines
// that went in.
std::string append_lines(const std::string& path, const std::vector<std::size_t>& lengths) {
    line_file file;
    if (data_file_created != file.create(path)) return "not created";
    std::string told;
    std::string taken;
    char mark = 'a';
    for (const std::size_t length : lengths) {
        const std::string line = std::string(length - 1, mark++) + "\n";
        std::error_code reason;
        if (file.append(line, reason)) {
            taken += line;
            told += "+ ";
        } else {
            told += EFBIG == reason.value()    ? "EFBIG "
                    : ENOSPC == reason.value() ? "ENOSPC "
                                               : reason.message() + " ";
        }
    }
    file.close();
    const std::string content = file_content(path);
    return told + std::to_string(content.size()) + " bytes" +
           (content == taken ? "" : ", not just the lines taken");
}

// A line that does not fit leaves nothing of itself, and the next one that
// fits goes where it would have.
TEST(line_file, ends_at_a_whole_line_at_a_file_size_limit) {
    const scratch_folder folder("tickwatch_file_size_limit");
    const std::string told = told_by_child([&folder] {
        const rlim_t limit = 250;
        const rlimit fileSize = {limit, limit};
        if (0 != setrlimit(RLIMIT_FSIZE, &fileSize)) return std::string("no limit");
        // As tickwatch does: otherwise the write beyond the limit kills.
        std::signal(SIGXFSZ, SIG_IGN);
        return append_lines(folder.file("limited.log"), {150, 200, 100, 1});
    });
    EXPECT_EQ("+ EFBIG + EFBIG 250 bytes", told);
}

// In a mount namespace of the child's own, so that the file system goes
// with it however it ends. Needs the privilege to mount.
TEST(line_file, ends_at_a_whole_line_on_a_full_disk) {
    const scratch_folder folder("tickwatch_full_disk");
    const long page = sysconf(_SC_PAGESIZE);
    const std::string told = told_by_child([&folder, page] {
        if (0 != unshare(CLONE_NEWNS) ||
            0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("tmpfs", folder.path().c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(page)).c_str())) {
            return "skip: cannot mount a tmpfs: " + std::string(std::strerror(errno));
        }
        const std::size_t room = static_cast<std::size_t>(page);
        return append_lines(folder.file("full.log"), {room - 100, 200, 100, 1});
    });
    if (0 == told.rfind("skip: ", 0)) GTEST_SKIP() << told.substr(6);
    EXPECT_EQ("+ ENOSPC + ENOSPC " + std::to_string(page) + " bytes", told);
}
#endif

// The main loop redraws at every report and otherwise once a second: a wait
// that kept waking after a report would redraw without pause.
TEST(main_loop_wait, wakes_once_for_a_burst_of_reports_and_otherwise_waits_its_time) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    report_signal reported;
    for (int i = 0; i < 3; ++i) reported.notify();
    steady_clock::time_point begun = steady_clock::now();
    EXPECT_FALSE(waitForStop(reported, 20000));
    EXPECT_LT(steady_clock::now() - begun, milliseconds(10000));

    begun = steady_clock::now();
    EXPECT_FALSE(waitForStop(reported, 200));
    EXPECT_GE(steady_clock::now() - begun, milliseconds(100));

    std::thread tuner([&reported] {
        std::this_thread::sleep_for(milliseconds(50));
        reported.notify();
    });
    begun = steady_clock::now();
    EXPECT_FALSE(waitForStop(reported, 20000));
    EXPECT_LT(steady_clock::now() - begun, milliseconds(10000));
    tuner.join();
}

#if !defined(_WIN32)
std::string stop_signal_case(int first, int later) {
    return std::string(strsignal(first)) + ", then " + strsignal(later);
}

// Each case in a child of its own: a stop asked for stays asked.
TEST(stop_request, the_first_signal_asks_for_the_stop_and_a_later_one_ends_the_process_by_it) {
    struct {
        int first;
        int later;
    } const cases[] = {{SIGINT, SIGINT}, {SIGHUP, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(stop_signal_case(c.first, c.later));
        const std::string ended = zel_test::run_in_forked_child(
            [&c] {
                if (!installStopHandler()) return 1;
                report_signal reported;
                if (waitForStop(reported, 0)) return 2;
                std::raise(c.first);
                // Every wait from now on.
                if (!waitForStop(reported, 0) || !waitForStop(reported, 0)) return 3;
                std::raise(c.later);
                return 4;
            },
            zel_test::child_exit::quick);
        EXPECT_EQ("killed by signal " + std::to_string(c.later), ended);
    }
}

TEST(stop_request, leaves_an_ignored_signal_ignored_and_gives_the_others_their_default_back) {
    const std::string ended = zel_test::run_in_forked_child(
        [] {
            std::signal(SIGHUP, SIG_IGN);
            if (!installStopHandler()) return 1;
            report_signal reported;
            std::raise(SIGHUP);
            if (waitForStop(reported, 0)) return 2;
            removeStopHandler();
            std::raise(SIGHUP);
            std::raise(SIGTERM);
            return 3;
        },
        zel_test::child_exit::quick);
    EXPECT_EQ("killed by signal " + std::to_string(SIGTERM), ended);
}
#endif

TEST(status_text, shows_the_run_in_one_short_line) {
    const double nominal = 1e9;
    run_status::snapshot nothing;
    run_status::snapshot typical;
    typical.syncPoints = 14;
    typical.tuningRounds = 12;
    typical.filteredDiff = -1.25e-6;
    typical.frequency = nominal * (1 + 0.312e-6);
    typical.accuracyTicks = 280;
    run_status::snapshot unchanged = typical;
    unchanged.filteredDiff = -4e-9;
    unchanged.frequency = nominal * (1 - 1e-10);
    run_status::snapshot extreme;
    extreme.syncPoints = 123456789;
    extreme.tuningRounds = 123456789;
    extreme.filteredDiff = -123.456789;
    extreme.frequency = -nominal * 1234;
    extreme.accuracyTicks = 1234567890123ll;
    struct {
        run_status::snapshot status;
        double elapsed;
        double nominal;
        const char* expected;
    } const cases[] = {
        {nothing, 0.0, nominal, "00:00:00  syncs 0  rounds 0  drift -- us  rate -- ppm  acc -- ns"},
        {typical, 65.9, nominal,
         "00:01:05  syncs 14  rounds 12  drift -1.25 us  rate +0.312 ppm  acc 280 ns"},
        {unchanged, 65.9, nominal,
         "00:01:05  syncs 14  rounds 12  drift +0.00 us  rate +0.000 ppm  acc 280 ns"},
        {typical, 3600.0 * 1000, 0.0,
         "1000:00:00  syncs 14  rounds 12  drift -1.25 us  rate -- ppm  acc -- ns"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, statusText(c.status, c.elapsed, c.nominal));
    }
    // Cut to fit, never wider.
    const std::string widest = statusText(extreme, 3600.0 * 99999, nominal);
    EXPECT_EQ(status_text_columns, widest.size()) << widest;
    EXPECT_EQ(0u,
              widest.find("99999:00:00  syncs 123456789  rounds 123456789  drift -123456789.00"))
        << widest;
}

}  // namespace
