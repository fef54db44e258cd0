// tickwatch's platform on Windows: the Win32 calls it has always made. It
// builds with UNICODE, so the functions that take text are called by their
// A names.
#pragma once

#include <windows.h>

#include <string>

namespace console_platform_detail {

// Manual reset: once stopping, every later control event sees it set.
inline const HANDLE hStopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
// Set when main has finished its orderly stop. Never closed: a control
// handler may still wait on it while the process ends.
inline const HANDLE hStoppedEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

// Windows ends the process as soon as the handler returns from these, and
// gives it 5 s at most.
constexpr DWORD stop_wait_ms = 3000;

inline bool endsTheProcessOnReturn(DWORD dwCtrlType) {
    return CTRL_CLOSE_EVENT == dwCtrlType || CTRL_LOGOFF_EVENT == dwCtrlType ||
           CTRL_SHUTDOWN_EVENT == dwCtrlType;
}

// The first control event stops the collection in order; a later one goes on
// to the default handling, which ends the process at once.
inline BOOL WINAPI consoleCtrlHandler(DWORD dwCtrlType) {
    if (WAIT_OBJECT_0 == WaitForSingleObject(hStopEvent, 0)) return FALSE;
    SetEvent(hStopEvent);
    // Give main the time to remove the recorders and print the summary.
    if (endsTheProcessOnReturn(dwCtrlType)) WaitForSingleObject(hStoppedEvent, stop_wait_ms);
    return TRUE;
}

}  // namespace console_platform_detail

inline bool installStopHandler() {
    return FALSE != SetConsoleCtrlHandler(console_platform_detail::consoleCtrlHandler, TRUE);
}

inline void removeStopHandler() {
    SetConsoleCtrlHandler(console_platform_detail::consoleCtrlHandler, FALSE);
    CloseHandle(console_platform_detail::hStopEvent);
}

inline void markStopped() {
    SetEvent(console_platform_detail::hStoppedEvent);
}

class report_signal {
public:
    // Auto-reset: a wait takes the reports that came before it.
    report_signal() : m_hReported(CreateEventA(NULL, FALSE, FALSE, NULL)) {}
    ~report_signal() {
        if (m_hReported) CloseHandle(m_hReported);
    }
    report_signal(const report_signal&) = delete;
    report_signal& operator=(const report_signal&) = delete;

    void notify() {
        if (m_hReported) SetEvent(m_hReported);
    }

    HANDLE handle() const { return m_hReported; }

private:
    HANDLE m_hReported;
};

inline bool waitForStop(report_signal& reported, unsigned timeoutMs) {
    const HANDLE waitFor[] = {console_platform_detail::hStopEvent, reported.handle()};
    const DWORD woken = WaitForMultipleObjects(2, waitFor, FALSE, timeoutMs);
    if (WAIT_OBJECT_0 == woken) return true;
    if (WAIT_FAILED == woken) {
        WaitForSingleObject(console_platform_detail::hStopEvent, INFINITE);
        return true;
    }
    return false;
}

inline data_file_creation createDataFile(const std::string& name) {
    const HANDLE hFile = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, NULL);
    if (INVALID_HANDLE_VALUE == hFile) {
        return ERROR_FILE_EXISTS == GetLastError() ? data_file_name_taken : data_file_not_created;
    }
    CloseHandle(hFile);
    return data_file_created;
}

inline void deleteFile(const std::string& name) {
    DeleteFileA(name.c_str());
}

// The NetBIOS name, in capitals.
inline std::string computerName() {
    char szComputerName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD dwBufSize = sizeof szComputerName;
    GetComputerNameA(szComputerName, &dwBufSize);
    return szComputerName;
}

inline bool isConsole(standard_stream stream) {
    const HANDLE hStream =
        GetStdHandle(standard_error == stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return FALSE != GetConsoleMode(hStream, &mode);
}

// A console takes escape sequences once its virtual terminal processing is
// on; the mode it had comes back at restore().
class console_escapes {
public:
    console_escapes() = default;
    ~console_escapes() { restore(); }
    console_escapes(const console_escapes&) = delete;
    console_escapes& operator=(const console_escapes&) = delete;

    bool enable() {
        m_hConsole = GetStdHandle(STD_ERROR_HANDLE);
        DWORD mode = 0;
        if (!GetConsoleMode(m_hConsole, &mode)) return false;
        if (0 != (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return true;
        if (!SetConsoleMode(m_hConsole, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
        m_restoreMode = true;
        m_originalMode = mode;
        return true;
    }

    void restore() {
        if (!m_restoreMode) return;
        SetConsoleMode(m_hConsole, m_originalMode);
        m_restoreMode = false;
    }

private:
    HANDLE m_hConsole = NULL;
    DWORD m_originalMode = 0;
    bool m_restoreMode = false;
};

inline void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}
