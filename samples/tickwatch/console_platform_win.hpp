// tickwatch's platform on Windows: the Win32 calls it has always made. It
// builds with UNICODE, so the functions that take text are called by their
// A names.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>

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

// The lines end in CR LF, as a text stream would write them. Other programs
// may read the file while it is written, as they could a stream's.
class line_file {
public:
    line_file() = default;
    ~line_file() { close(); }
    line_file(const line_file&) = delete;
    line_file& operator=(const line_file&) = delete;

    data_file_creation create(const std::string& name) {
        close();
        m_hFile = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (INVALID_HANDLE_VALUE == m_hFile) {
            return ERROR_FILE_EXISTS == GetLastError() ? data_file_name_taken
                                                       : data_file_not_created;
        }
        m_end = 0;
        return data_file_created;
    }

    bool append(const std::string& line, std::error_code& reason) {
        reason.clear();
        std::string text;
        text.reserve(line.size() + 2);
        for (const char c : line) {
            if ('\n' == c) text += '\r';
            text += c;
        }
        DWORD written = 0;
        while (written < text.size()) {
            DWORD n = 0;
            const BOOL ok = WriteFile(m_hFile, text.data() + written,
                                      static_cast<DWORD>(text.size() - written), &n, NULL);
            written += n;
            // A write that takes nothing without an error would loop for ever.
            if (ok && n > 0) continue;
            if (!ok) reason.assign(static_cast<int>(GetLastError()), std::system_category());
            if (written > 0) cutBack();
            return false;
        }
        m_end += written;
        return true;
    }

    void close() {
        if (INVALID_HANDLE_VALUE != m_hFile) CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }

private:
    void cutBack() {
        LARGE_INTEGER end;
        end.QuadPart = m_end;
        if (SetFilePointerEx(m_hFile, end, NULL, FILE_BEGIN)) SetEndOfFile(m_hFile);
    }

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    // Where the last whole line ends.
    LONGLONG m_end = 0;
};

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
