// tickwatch: records how the time provider keeps itself in step with the
// system clock, in two data files in the working directory, until Ctrl-C.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <zel/time_provider.hpp>
#include <zel/win32.hpp>

#include "collector.hpp"
#include "run_status.hpp"
#include "status_line.hpp"

namespace {

// Manual reset: once stopping, every later control event sees it set.
HANDLE hStopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
// Set when main has finished its orderly stop. Never closed: a control
// handler may still wait on it while the process ends.
HANDLE hStoppedEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

// Windows ends the process as soon as the handler returns from these, and
// gives it 5 s at most.
constexpr DWORD stop_wait_ms = 3000;

bool endsTheProcessOnReturn(DWORD dwCtrlType) {
    return CTRL_CLOSE_EVENT == dwCtrlType || CTRL_LOGOFF_EVENT == dwCtrlType ||
           CTRL_SHUTDOWN_EVENT == dwCtrlType;
}

// The first control event stops the collection in order; a later one goes on
// to the default handling, which ends the process at once. Every row is in
// its file already, so that loses nothing.
BOOL WINAPI consoleCtrlHandler(DWORD dwCtrlType) {
    if (WAIT_OBJECT_0 == WaitForSingleObject(hStopEvent, 0)) return FALSE;
    SetEvent(hStopEvent);
    // Give main the time to remove the recorders and print the summary.
    if (endsTheProcessOnReturn(dwCtrlType)) WaitForSingleObject(hStoppedEvent, stop_wait_ms);
    return TRUE;
}

const char* const prompt = "Collecting data - <ctrl-c> to stop ...";

// How often the status line is redrawn when nothing is reported.
constexpr DWORD status_redraw_ms = 1000;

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
    for (int i = 0; i < 1000 && std::ifstream(mark); ++i) Sleep(10);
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
        Sleep(1);
    }
    return false;
}

// Creates both data files anew. A name that is taken already, by an earlier
// run or by one started at the same moment, moves both names on to a later
// start time.
bool createDataFiles(zel::time_provider& provider, system_time& systemTime,
                     std::string& synchDataFilename, std::string& monitorDataFilename) {
    for (int attempt = 1;; ++attempt) {
        const data_file_creation synchCreated = createDataFile(synchDataFilename);
        const data_file_creation monitorCreated = createDataFile(monitorDataFilename);
        if (data_file_created == synchCreated && data_file_created == monitorCreated) return true;
        if (data_file_not_created == synchCreated || data_file_not_created == monitorCreated) {
            return false;
        }
        // A taken name: this attempt leaves nothing behind.
        if (data_file_created == synchCreated) DeleteFileA(synchDataFilename.c_str());
        if (data_file_created == monitorCreated) DeleteFileA(monitorDataFilename.c_str());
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

    system_time systemTime;
    provider.get_system_time(systemTime);

    std::string synchDataFilename = makeDataFilename("synch_data_", systemTime);
    std::string monitorDataFilename = makeDataFilename("monitor_data_", systemTime);
    holdForTest("TICKWATCH_TEST_HOLD_CREATION",
                synchDataFilename + "\n" + monitorDataFilename + "\n");

    const bool created =
        createDataFiles(provider, systemTime, synchDataFilename, monitorDataFilename);
    std::ofstream synchData;
    std::ofstream monitorData;
    if (created) {
        synchData.open(synchDataFilename.c_str());
        monitorData.open(monitorDataFilename.c_str());
    }
    if (!created || !synchData || !monitorData) {
        std::cerr << "ERROR: Failed to create one or both of the data files (" << synchDataFilename
                  << ", " << monitorDataFilename << ")." << std::endl;
        return 1;
    }

    if (!SetConsoleCtrlHandler(consoleCtrlHandler, TRUE)) {
        std::cerr << "ERROR: Failed to register control handler." << std::endl;
        return 1;
    }

    status_line statusLine;
    const auto sayOnStderr = [&statusLine](const std::string& line) { statusLine.say(line); };
    data_file synchFile = {&synchData, synchDataFilename, false, sayOnStderr};
    data_file monitorFile = {&monitorData, monitorDataFilename, false, sayOnStderr};
    run_status runStatus;

    zel::statistics& stats = provider.get_statistics();
    const zel::cb_id_type synchId = stats.add_sync_callback(synchDataCallback, &synchFile);
    const zel::cb_id_type monitorId = stats.add_monitor_callback(monitorDataCallback, &monitorFile);
    const zel::cb_id_type synchStatusId = stats.add_sync_callback(syncStatusCallback, &runStatus);
    const zel::cb_id_type monitorStatusId =
        stats.add_monitor_callback(monitorStatusCallback, &runStatus);

    statusLine.begin(prompt);
    const auto started = std::chrono::steady_clock::now();
    LARGE_INTEGER nominal = {};
    QueryPerformanceFrequency(&nominal);

    // Redraws the status line every second and at every report until stopped.
    const HANDLE waitFor[] = {hStopEvent, runStatus.reportedEvent()};
    for (;;) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        statusLine.draw(
            statusText(runStatus.read(), elapsed.count(), static_cast<double>(nominal.QuadPart)));
        const DWORD woken = WaitForMultipleObjects(2, waitFor, FALSE, status_redraw_ms);
        if (WAIT_OBJECT_0 == woken) break;
        if (WAIT_FAILED == woken) {
            WaitForSingleObject(hStopEvent, INFINITE);
            break;
        }
    }
    holdForTest("TICKWATCH_TEST_HOLD_STOP", "");

    // After the removals no recorder runs again, so the streams may close.
    stats.remove_monitor_callback(monitorStatusId);
    stats.remove_sync_callback(synchStatusId);
    stats.remove_monitor_callback(monitorId);
    stats.remove_sync_callback(synchId);

    SetConsoleCtrlHandler(consoleCtrlHandler, FALSE);
    CloseHandle(hStopEvent);

    statusLine.end();
    std::cout << " data available in:\n\n"
              << "'" << monitorDataFilename << "' (monitor data)\n"
              << "'" << synchDataFilename << "' (synchronization data)\n"
              << std::endl;
    SetEvent(hStoppedEvent);
    return synchFile.failed || monitorFile.failed ? 1 : 0;
}
