// tickwatch: records how the time provider keeps itself in step with the
// system clock, in two data files in the working directory, until Ctrl-C.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <zel/win32.hpp>
#include <zel/time_provider.hpp>

#include "collector.hpp"

namespace {

// Manual reset: once stopping, every later control event sees it set.
HANDLE hStopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

// The first control event stops the collection in order; a later one goes on
// to the default handling, which ends the process at once. Every row is in
// its file already, so that loses nothing.
BOOL WINAPI consoleCtrlHandler(DWORD /*dwCtrlType*/) {
    if (WAIT_OBJECT_0 == WaitForSingleObject(hStopEvent, 0)) return FALSE;
    SetEvent(hStopEvent);
    return TRUE;
}

// Test hook, compiled into the test build only: with TICKWATCH_TEST_HOLD_STOP
// naming a file, the stop creates that file and stays open (the control
// handler still installed) until the file is gone, for at most about ten
// seconds. That makes "a second event while stopping" observable from outside.
void holdStopForTest() {
#ifdef TICKWATCH_TEST_HOOKS
    const char* mark = std::getenv("TICKWATCH_TEST_HOLD_STOP");
    if (!mark || !*mark) return;
    { std::ofstream created(mark); }
    for (int i = 0; i < 1000 && std::ifstream(mark); ++i) Sleep(10);
#endif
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

    const std::string synchDataFilename = makeDataFilename("synch_data_", systemTime);
    const std::string monitorDataFilename = makeDataFilename("monitor_data_", systemTime);

    std::ofstream synchData(synchDataFilename.c_str());
    std::ofstream monitorData(monitorDataFilename.c_str());
    if (!synchData || !monitorData) {
        std::cerr << "ERROR: Failed to create one or both of the data files (" << synchDataFilename
                  << ", " << monitorDataFilename << ")." << std::endl;
        return 1;
    }

    if (!SetConsoleCtrlHandler(consoleCtrlHandler, TRUE)) {
        std::cerr << "ERROR: Failed to register control handler." << std::endl;
        return 1;
    }

    data_file synchFile = {&synchData, synchDataFilename, false, {}};
    data_file monitorFile = {&monitorData, monitorDataFilename, false, {}};

    zel::statistics& stats = provider.get_statistics();
    const zel::cb_id_type synchId = stats.add_sync_callback(synchDataCallback, &synchFile);
    const zel::cb_id_type monitorId = stats.add_monitor_callback(monitorDataCallback, &monitorFile);

    std::cout << "Collecting data - <ctrl-c> to stop ..." << std::flush;

    WaitForSingleObject(hStopEvent, INFINITE);
    holdStopForTest();

    // After the removals no recorder runs again, so the streams may close.
    stats.remove_monitor_callback(monitorId);
    stats.remove_sync_callback(synchId);

    SetConsoleCtrlHandler(consoleCtrlHandler, FALSE);
    CloseHandle(hStopEvent);

    std::cout << " data available in:\n\n"
              << "'" << monitorDataFilename << "' (monitor data)\n"
              << "'" << synchDataFilename << "' (synchronization data)\n"
              << std::endl;
    return synchFile.failed || monitorFile.failed ? 1 : 0;
}
