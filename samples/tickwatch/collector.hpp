// The collector's pieces: the calendar time it names its files after, the
// file names, and the two recorders that write the data files.
#pragma once

#include <cassert>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <zel/file_time.hpp>
#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "console_platform.hpp"

// A calendar time in UTC, laid out as SYSTEMTIME so that the provider can
// fill it in place.
class system_time {
public:
    system_time() noexcept { std::memset(&m_st, 0, sizeof m_st); }

    // A failed conversion is not reported: the fields then hold what the
    // conversion left, all zero when it wrote nothing.
    explicit system_time(const zel::FILETIME* pft) noexcept : system_time() {
        zel::file_time(pft).to_system_time(&m_st);
    }

    operator zel::SYSTEMTIME*() noexcept { return &m_st; }

    int year() const noexcept { return m_st.wYear; }
    int month() const noexcept { return m_st.wMonth; }
    int day() const noexcept { return m_st.wDay; }
    int hour() const noexcept { return m_st.wHour; }
    int minute() const noexcept { return m_st.wMinute; }
    int second() const noexcept { return m_st.wSecond; }
    int milliseconds() const noexcept { return m_st.wMilliseconds; }

private:
    zel::SYSTEMTIME m_st;
};

// YYYY-MM-DD hh:mm:ss.mmm; the stream keeps its own fill character.
inline std::ostream& operator<<(std::ostream& os, const system_time& st) {
    const char fill = os.fill('0');
    os << std::setw(4) << st.year() << '-' << std::setw(2) << st.month() << '-' << std::setw(2)
       << st.day() << ' ' << std::setw(2) << st.hour() << ':' << std::setw(2) << st.minute() << ':'
       << std::setw(2) << st.second() << '.' << std::setw(3) << st.milliseconds();
    os.fill(fill);
    return os;
}

// <computer>_<prefix>YYYYMMDD_hhmmssmmm.log, for a given computer name.
inline std::string makeDataFilename(const char* szComputerName, const std::string& prefix,
                                    const system_time& systemTime) {
    std::ostringstream ostr;
    ostr.fill('0');
    ostr << szComputerName << '_' << prefix << std::setw(4) << systemTime.year() << std::setw(2)
         << systemTime.month() << std::setw(2) << systemTime.day() << '_' << std::setw(2)
         << systemTime.hour() << std::setw(2) << systemTime.minute() << std::setw(2)
         << systemTime.second() << std::setw(3) << systemTime.milliseconds() << ".log";
    return ostr.str();
}

// The name of a data file of this computer. A computer name that cannot be
// read leaves the name starting with '_'.
inline std::string makeDataFilename(const std::string& prefix, const system_time& systemTime) {
    return makeDataFilename(computerName().c_str(), prefix, systemTime);
}

// A data file as its recorder sees it: the recorder's user data. The
// recorders run under the registry's lock, so `failed` is safe to read
// once the recorder has been removed.
struct data_file {
    // Takes one line whole or nothing of it (line_file::append).
    std::function<bool(const std::string& line, std::error_code& reason)> append;
    std::string name;
    bool failed;
    // Takes the one line that reports the file's failure; standard error
    // when empty.
    std::function<void(const std::string&)> reportError;
};

// The data file of a recorder that writes to `file`.
inline data_file dataFileOn(line_file& file, const std::string& name,
                            std::function<void(const std::string&)> reportError = {}) {
    return {[&file](const std::string& line, std::error_code& reason) {
                return file.append(line, reason);
            },
            name, false, std::move(reportError)};
}

// What the system said, in the same words on every platform where it can:
// a Windows error that has a POSIX meaning is told by that.
inline std::string reasonText(const std::error_code& reason) {
    if (!reason) return "the data could not be written";
    const std::error_condition meaning = reason.default_error_condition();
    return meaning.category() == std::generic_category() ? meaning.message() : reason.message();
}

// Appends one line to the file. The first failure is reported, once, and
// nothing more goes to that file: a later line would leave a gap where the
// lost one was.
inline void record(data_file& file, const std::string& line) {
    if (file.failed) return;
    std::error_code reason;
    if (file.append(line, reason)) return;
    file.failed = true;
    const std::string report = "ERROR: " + file.name + ": " + reasonText(reason);
    if (file.reportError) {
        file.reportError(report);
    } else {
        std::cerr << report << std::endl;
    }
}

inline std::string synchDataHeader() {
    return "Time,Outer loops,Inner loops,Counter,Filetime (counter),Filetime,"
           "Accuracy (counter ticks),Tick increment\n";
}

inline std::string synchDataRow(const zel::sync_sample& sample) {
    std::ostringstream os;
    os << zel::file_time(&sample.stamp) << ',' << sample.outer_loops << ',' << sample.inner_loops
       << ',' << sample.point.counter() << ',' << sample.point.filetime() << ','
       << zel::file_time(sample.point.filetime()) << ',' << sample.point.accuracy() << ','
       << sample.point.tick_increment() << "\n";
    return os.str();
}

// The columns and their digits are the ones zel::round_fields gives the
// figures.
inline std::string monitorDataHeader() {
    std::string header = "Time";
    for (const zel::round_field& field : zel::round_fields) {
        if (*field.column == '\0') continue;
        header += ',';
        header += field.column;
        if (*field.unit != '\0') header = header + '(' + field.unit + ')';
    }
    return header + "\n";
}

inline std::string monitorDataRow(const zel::monitor_sample& sample) {
    std::ostringstream os;
    os << zel::file_time(&sample.stamp) << std::fixed;
    zel::for_each_round_field(sample, [&os](const auto& value, const zel::round_field& field) {
        if (*field.column != '\0') os << ',' << std::setprecision(field.digits) << value;
    });
    os << "\n";
    return os.str();
}

// A recorder: the header when it is registered, a row per report. Each line
// is in the file when the recorder returns, so a run that ends without its
// orderly stop keeps every row it reported, and the removal has nothing
// left to write.
template <class Sample>
void recordReport(void* pv, int reason, const Sample* sample, std::string (*header)(),
                  std::string (*row)(const Sample&)) {
    assert(0 != pv);
    if (0 == pv) return;
    data_file& file = *static_cast<data_file*>(pv);
    if (zel::cb_added == reason) record(file, header());
    if (zel::cb_sample == reason) record(file, row(*sample));
}

// Recorder of the synchronization data file; pv is its data_file.
inline void synchDataCallback(zel::sync_sample* sample, void* pv, int reason) {
    recordReport<zel::sync_sample>(pv, reason, sample, synchDataHeader, synchDataRow);
}

// Recorder of the monitor data file; pv is its data_file.
inline void monitorDataCallback(zel::monitor_sample* sample, void* pv, int reason) {
    recordReport<zel::monitor_sample>(pv, reason, sample, monitorDataHeader, monitorDataRow);
}
