// The collector's file names, date-time text and recorders, and what it
// asks of the platform.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
}

class recorder : public ::testing::Test {
protected:
    static zel::FILETIME stamp() { return filetime_of(pc7_start); }

    // The date-time text pads with '0'; the stream's own fill must survive.
    std::string sync_row(zel::sync_sample sample) {
        std::ostringstream os;
        os.fill('*');
        data_file file = {&os, "PC7_synch_data.log", false, {}};
        synchDataCallback(&sample, &file, zel::cb_sample);
        EXPECT_EQ('*', os.fill());
        EXPECT_FALSE(file.failed);
        return os.str();
    }

    std::string monitor_row(zel::monitor_sample sample) {
        std::ostringstream os;
        os.fill('*');
        data_file file = {&os, "PC7_monitor_data.log", false, {}};
        monitorDataCallback(&sample, &file, zel::cb_sample);
        EXPECT_EQ('*', os.fill());
        EXPECT_FALSE(file.failed);
        return os.str();
    }
};

TEST_F(recorder, writes_the_header_line_when_registered) {
    std::ostringstream sync, monitor;
    data_file sync_file = {&sync, "sync.log", false, {}};
    data_file monitor_file = {&monitor, "monitor.log", false, {}};
    zel::sync_sample empty_sync;
    zel::monitor_sample empty_monitor;
    synchDataCallback(&empty_sync, &sync_file, zel::cb_added);
    monitorDataCallback(&empty_monitor, &monitor_file, zel::cb_added);
    EXPECT_EQ(
        "Time,Outer loops,Inner loops,Counter,Filetime (counter),Filetime,"
        "Accuracy (counter ticks),Tick increment\n",
        sync.str());
    EXPECT_EQ(
        "Time,Elapsed(s),Filtered diff(s),Raw diff(s),Error,Frequency(Hz),Filtered next(s),"
        "Raw next(s)\n",
        monitor.str());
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
    struct {
        zel::monitor_sample sample;
        const char* expected;
    } cases[] = {
        {zel::monitor_sample(1.5, -1.5e-6, 2.5e-5, -3.25e-7, 3579545.6, 0.01, 948.129466039),
         "1.50,-0.000001500,0.000025000,-0.000000325,3579546,0.010000000,948.129466039"},
        {zel::monitor_sample(),
         "0.00,0.000000000,0.000000000,0.000000000,0,0.000000000,0.000000000"},
        {zel::monitor_sample(12345.678, 4e-10, -6e-10, 1e-12, 2.6, -0.25, 10.0),
         "12345.68,0.000000000,-0.000000001,0.000000000,3,-0.250000000,10.000000000"},
    };
    for (auto& c : cases) {
        c.sample.stamp = stamp();
        EXPECT_EQ(std::string("2003-12-15 13:45:01.123,") + c.expected + "\n",
                  monitor_row(c.sample));
    }
}

TEST_F(recorder, ignores_unknown_reasons) {
    zel::sync_sample sync;
    zel::monitor_sample monitor;
    std::ostringstream os;
    data_file file = {&os, "any.log", false, {}};
    for (int reason : {-1, 3, 42}) {
        synchDataCallback(&sync, &file, reason);
        monitorDataCallback(&monitor, &file, reason);
    }
    EXPECT_EQ("", os.str());
}

std::string file_content(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The removal adds nothing to what is in the file.
TEST_F(recorder, removal_flushes_the_file_and_adds_nothing) {
    const std::string sync_path = ::testing::TempDir() + "tickwatch_flush_synch.log";
    const std::string monitor_path = ::testing::TempDir() + "tickwatch_flush_monitor.log";
    {
        std::ofstream sync(sync_path.c_str());
        std::ofstream monitor(monitor_path.c_str());
        ASSERT_TRUE(sync && monitor);
        zel::sync_sample empty_sync;
        zel::monitor_sample empty_monitor;
        data_file sync_file = {&sync, sync_path, false, {}};
        data_file monitor_file = {&monitor, monitor_path, false, {}};
        synchDataCallback(&empty_sync, &sync_file, zel::cb_added);
        monitorDataCallback(&empty_monitor, &monitor_file, zel::cb_added);
        synchDataCallback(&empty_sync, &sync_file, zel::cb_removed);
        monitorDataCallback(&empty_monitor, &monitor_file, zel::cb_removed);

        // Read back while the streams are still open.
        const std::string sync_text = file_content(sync_path);
        const std::string monitor_text = file_content(monitor_path);
        EXPECT_EQ(0u, sync_text.find("Time,Outer loops,")) << sync_text;
        EXPECT_EQ(0u, monitor_text.find("Time,Elapsed(s),")) << monitor_text;
        // One line each, whatever the platform's line end.
        EXPECT_EQ(sync_text.size() - 1, sync_text.find('\n')) << sync_text;
        EXPECT_EQ(monitor_text.size() - 1, monitor_text.find('\n')) << monitor_text;
    }
    std::remove(sync_path.c_str());
    std::remove(monitor_path.c_str());
}

// A process that ends without its orderly stop, killed or out of power, keeps
// every line that the recorders had written.
TEST_F(recorder, every_line_is_in_the_file_when_the_recorder_returns) {
    const std::string sync_path = ::testing::TempDir() + "tickwatch_rows_synch.log";
    const std::string monitor_path = ::testing::TempDir() + "tickwatch_rows_monitor.log";
    {
        std::ofstream sync(sync_path.c_str());
        std::ofstream monitor(monitor_path.c_str());
        ASSERT_TRUE(sync && monitor);
        data_file sync_file = {&sync, sync_path, false, {}};
        data_file monitor_file = {&monitor, monitor_path, false, {}};
        zel::sync_sample sync_sample;
        zel::monitor_sample monitor_sample;
        const auto lines = [](const std::string& path) {
            const std::string text = file_content(path);
            return std::count(text.begin(), text.end(), '\n');
        };
        synchDataCallback(&sync_sample, &sync_file, zel::cb_added);
        monitorDataCallback(&monitor_sample, &monitor_file, zel::cb_added);
        EXPECT_EQ(1, lines(sync_path));
        EXPECT_EQ(1, lines(monitor_path));
        for (int row = 1; row <= 3; ++row) {
            synchDataCallback(&sync_sample, &sync_file, zel::cb_sample);
            monitorDataCallback(&monitor_sample, &monitor_file, zel::cb_sample);
            EXPECT_EQ(1 + row, lines(sync_path));
            EXPECT_EQ(1 + row, lines(monitor_path));
        }
    }
    std::remove(sync_path.c_str());
    std::remove(monitor_path.c_str());
}

// Takes `room` characters and then fails, as a full disk does: at once when
// it has no buffer, or at the flush when it buffers. It sets errno to
// `error` when it fails, as the system does, unless that is 0.
class failing_buffer : public std::streambuf {
public:
    failing_buffer(std::size_t room, bool buffers, int error)
        : m_room(room), m_buffers(buffers), m_error(error) {
        if (m_buffers) setp(m_buffer, m_buffer + sizeof m_buffer);
    }

    const std::string& taken() const { return m_taken; }

protected:
    int_type overflow(int_type c) override {
        if (m_buffers && !drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (m_buffers) {
            sputc(traits_type::to_char_type(c));
            return c;
        }
        if (!take(traits_type::to_char_type(c))) return traits_type::eof();
        return c;
    }
    int sync() override { return !m_buffers || drain() ? 0 : -1; }

private:
    bool take(char c) {
        if (m_taken.size() >= m_room) {
            if (0 != m_error) errno = m_error;
            return false;
        }
        m_taken.push_back(c);
        return true;
    }
    bool drain() {
        for (char* p = pbase(); p != pptr(); ++p) {
            if (!take(*p)) return false;
        }
        setp(m_buffer, m_buffer + sizeof m_buffer);
        return true;
    }

    std::size_t m_room;
    bool m_buffers;
    int m_error;
    char m_buffer[64];
    std::string m_taken;
};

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

TEST_F(recorder, the_first_failed_write_of_a_file_is_reported_once) {
    const std::string no_reason = "the data could not be written";
    struct {
        const char* what;
        std::size_t room;
        bool buffers;
        int error;
        std::string reason;
    } const cases[] = {
        {"the header fails", 20, false, ENOSPC, std::generic_category().message(ENOSPC)},
        {"a row fails", 200, false, EFBIG, std::generic_category().message(EFBIG)},
        {"a row fails at the flush", 200, true, EIO, std::generic_category().message(EIO)},
        {"the system gives no reason", 200, false, 0, no_reason},
        {"everything fits", 100000, true, ENOSPC, ""},
    };
    for (const auto& c : cases) {
        for (const bool monitor : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (monitor ? " (monitor)" : " (sync)"));
            failing_buffer buffer(c.room, c.buffers, c.error);
            std::ostream os(&buffer);
            std::vector<std::string> reported;
            data_file file = {&os, "PC7_data.log", false,
                              [&reported](const std::string& line) { reported.push_back(line); }};
            // A reason left over from earlier is not the reason.
            errno = EACCES;
            if (monitor) {
                record_a_run(monitorDataCallback, file);
            } else {
                record_a_run(synchDataCallback, file);
            }
            if (c.reason.empty()) {
                EXPECT_FALSE(file.failed);
                EXPECT_TRUE(reported.empty());
                EXPECT_EQ(4, std::count(buffer.taken().begin(), buffer.taken().end(), '\n'));
                continue;
            }
            EXPECT_TRUE(file.failed);
            ASSERT_EQ(1u, reported.size());
            EXPECT_EQ("ERROR: PC7_data.log: " + c.reason, reported[0]);
            EXPECT_EQ(c.room, buffer.taken().size());
        }
    }
}

TEST_F(recorder, reports_on_standard_error_by_default) {
    failing_buffer buffer(0, false, ENOSPC);
    std::ostream os(&buffer);
    data_file file = {&os, "PC7_data.log", false, {}};
    std::ostringstream errors;
    std::streambuf* const cerr_buffer = std::cerr.rdbuf(errors.rdbuf());
    record_a_run(synchDataCallback, file);
    std::cerr.rdbuf(cerr_buffer);
    EXPECT_EQ("ERROR: PC7_data.log: " + std::generic_category().message(ENOSPC) + "\n",
              errors.str());
}

// In a folder of its own, removed at the end.
TEST(data_file_creation, never_opens_a_taken_name) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / "tickwatch_creation_test";
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string name = (folder / "PC7_synch_data_20031215_134501123.log").string();

    EXPECT_EQ(data_file_created, createDataFile(name));
    EXPECT_EQ("", file_content(name));
    { std::ofstream(name.c_str(), std::ios::binary) << "earlier run\n"; }
    EXPECT_EQ(data_file_name_taken, createDataFile(name));
    EXPECT_EQ("earlier run\n", file_content(name));
    fs::create_directory(folder / "folder.log");
    EXPECT_EQ(data_file_name_taken, createDataFile((folder / "folder.log").string()));
    EXPECT_EQ(data_file_not_created, createDataFile((folder / "missing" / "x.log").string()));
#if !defined(_WIN32)
    // Even a link to nowhere: creating through it would write where it points.
    fs::create_symlink(folder / "elsewhere.log", folder / "link.log");
    EXPECT_EQ(data_file_name_taken, createDataFile((folder / "link.log").string()));
    EXPECT_FALSE(fs::exists(folder / "elsewhere.log"));
#endif

    // What an attempt created and gave up is free again.
    deleteFile(name);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(data_file_created, createDataFile(name));

    fs::remove_all(folder);
}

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
