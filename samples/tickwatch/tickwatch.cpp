// tickwatch: records how the time provider keeps itself in step with the
// system clock, in two data files in the working directory, until Ctrl-C.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "collector.hpp"
#include "console_platform.hpp"
#include "run_status.hpp"
#include "status_line.hpp"

namespace {

const char* const prompt = "Collecting data - <ctrl-c> to stop ...";

// How often the status line is redrawn when nothing is reported.
constexpr unsigned status_redraw_ms = 1000;

// How many start times the collector tries before it gives up: names taken
// for ten seconds on end are no collision with another run.
constexpr int name_attempts = 10000;

// Test hooks, compiled into the test build only. With TICKWATCH_TEST_HOLD_STOP
// naming a file, the stop creates that file and stays open (the control
// handler still installed) until the file is gone, for at most about ten
// seconds. That makes "a second event while stopping" observable from
// outside. TICKWATCH_TEST_HOLD_CREATION does the same before the first
// attempt to create the data files, and writes their names into the file, so
// that a test can take a name before the collector does.
void holdForTest(const char* variable, const std::string& content) {
#ifdef TICKWATCH_TEST_HOOKS
    const char* mark = std::getenv(variable);
    if (!mark || !*mark) return;
    { std::ofstream(mark) << content; }
    for (int i = 0; i < 1000 && std::ifstream(mark); ++i) sleepMilliseconds(10);
#else
    (void)variable;
    (void)content;
#endif
}

// Waits for the provider's clock to move on to another millisecond, so that
// the names change. False when it does not within a second.
bool takeLaterStartTime(zel::time_provider& provider, system_time& systemTime,
                        std::string& synchDataFilename, std::string& monitorDataFilename) {
    const std::string taken = synchDataFilename;
    for (int i = 0; i < 1000; ++i) {
        provider.get_system_time(systemTime);
        synchDataFilename = makeDataFilename("synch_data_", systemTime);
        if (synchDataFilename != taken) {
            monitorDataFilename = makeDataFilename("monitor_data_", systemTime);
            return true;
        }
        sleepMilliseconds(1);
    }
    return false;
}

// Creates both data files anew. A name that is taken already, by an earlier
// run or by one started at the same moment, moves both names on to a later
// start time.
bool createDataFiles(zel::time_provider& provider, system_time& systemTime,
                     std::string& synchDataFilename, std::string& monitorDataFilename,
                     line_file& synchData, line_file& monitorData) {
    for (int attempt = 1;; ++attempt) {
        const data_file_creation synchCreated = synchData.create(synchDataFilename);
        const data_file_creation monitorCreated = monitorData.create(monitorDataFilename);
        if (data_file_created == synchCreated && data_file_created == monitorCreated) return true;
        if (data_file_not_created == synchCreated || data_file_not_created == monitorCreated) {
            return false;
        }
        // A taken name: this attempt leaves nothing behind.
        synchData.close();
        monitorData.close();
        if (data_file_created == synchCreated) deleteFile(synchDataFilename);
        if (data_file_created == monitorCreated) deleteFile(monitorDataFilename);
        if (attempt == name_attempts) return false;
        if (!takeLaterStartTime(provider, systemTime, synchDataFilename, monitorDataFilename)) {
            return false;
        }
    }
}

}  // namespace

int main() {
#ifdef SIGXFSZ
    // A file-size limit (ulimit -f) would kill the process at the first
    // write beyond it, without a word; ignored, the write fails and the
    // recorder says so.
    std::signal(SIGXFSZ, SIG_IGN);
#endif

    // Without a usable clock the calibration throws; say why instead of
    // dying of an uncaught exception.
    zel::time_provider* pProvider = 0;
    try {
        pProvider = &zel::time_provider::instance();
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << std::endl;
        return 1;
    }
    zel::time_provider& provider = *pProvider;
    // The rate the status line sets rates and accuracies against.
    const double nominalHz = static_cast<double>(zel::counter_value::frequency());

    system_time systemTime;
    provider.get_system_time(systemTime);

    std::string synchDataFilename = makeDataFilename("synch_data_", systemTime);
    std::string monitorDataFilename = makeDataFilename("monitor_data_", systemTime);
    holdForTest("TICKWATCH_TEST_HOLD_CREATION",
                synchDataFilename + "\n" + monitorDataFilename + "\n");

    line_file synchData;
    line_file monitorData;
    if (!createDataFiles(provider, systemTime, synchDataFilename, monitorDataFilename, synchData,
                         monitorData)) {
        std::cerr << "ERROR: Failed to create one or both of the data files (" << synchDataFilename
                  << ", " << monitorDataFilename << ")." << std::endl;
        return 1;
    }

    if (!installStopHandler()) {
        std::cerr << "ERROR: Failed to register control handler." << std::endl;
        return 1;
    }

    status_line statusLine;
    const auto sayOnStderr = [&statusLine](const std::string& line) { statusLine.say(line); };
    data_file synchFile = dataFileOn(synchData, synchDataFilename, sayOnStderr);
    data_file monitorFile = dataFileOn(monitorData, monitorDataFilename, sayOnStderr);
    run_status runStatus;

    zel::statistics& stats = provider.get_statistics();
    const zel::cb_id_type synchId = stats.add_sync_callback(synchDataCallback, &synchFile);
    const zel::cb_id_type monitorId = stats.add_monitor_callback(monitorDataCallback, &monitorFile);
    const zel::cb_id_type synchStatusId = stats.add_sync_callback(syncStatusCallback, &runStatus);
    const zel::cb_id_type monitorStatusId =
        stats.add_monitor_callback(monitorStatusCallback, &runStatus);

    statusLine.begin(prompt);
    const auto started = std::chrono::steady_clock::now();

    // Redraws the status line every second and at every report until stopped.
    for (;;) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        statusLine.draw(statusText(runStatus.read(), elapsed.count(), nominalHz));
        if (waitForStop(runStatus.reported(), status_redraw_ms)) break;
    }
    holdForTest("TICKWATCH_TEST_HOLD_STOP", "");

    // After the removals no recorder runs again, so the files may close.
    stats.remove_monitor_callback(monitorStatusId);
    stats.remove_sync_callback(synchStatusId);
    stats.remove_monitor_callback(monitorId);
    stats.remove_sync_callback(synchId);

    removeStopHandler();

    statusLine.end();
    std::cout << " data available in:\n\n"
              << "'" << monitorDataFilename << "' (monitor data)\n"
              << "'" << synchDataFilename << "' (synchronization data)\n"
              << std::endl;
    markStopped();
    return synchFile.failed || monitorFile.failed ? 1 : 0;
}
