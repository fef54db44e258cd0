// What tickwatch needs from the operating system, in its own words: the stop
// request and the main loop's wait, the data files, the computer name, the
// console, a short sleep and the counter's nominal frequency.
// console_platform_win.hpp gives it with the Win32 API, and
// console_platform_posix.hpp with POSIX.
#pragma once

#include <string>

// ---- The stop request ----
//
// Ctrl-C, and whatever else ends a console program (closing its console, a
// log-off or shutdown; on POSIX SIGINT, SIGHUP and SIGTERM). The first one
// asks the collection to stop in order; a later one while stopping ends the
// process at once, as it would have without tickwatch. Every row is in its
// file already, so that loses nothing. A request the process was started to
// ignore (nohup) stays ignored.

// False when the requests cannot be taken over.
inline bool installStopHandler();
// After the orderly stop: a request from now on has its default effect.
inline void removeStopHandler();
// Main has finished its orderly stop, summary and all.
inline void markStopped();

// Rung by the tuner thread at every report: a wait wakes once per report or
// burst of reports. Members: notify(), from any thread.
class report_signal;

// Until a stop was asked for (true), or a report came or `timeoutMs` passed
// (false).
inline bool waitForStop(report_signal& reported, unsigned timeoutMs);

// ---- The data files ----

enum data_file_creation { data_file_created, data_file_name_taken, data_file_not_created };

// One data file, written a whole line at a time. Members:
//   create(name): creates the file anew and keeps it open, so that no
//     earlier data is ever overwritten. Another run, or an earlier one, may
//     hold the name already: whatever stands there, a file or a folder, the
//     name is taken and left alone.
//   bool append(line, reason): writes the line, which ends in "\n" (the
//     platform's line end in the file), in one call. Where the file takes
//     only part of it (a full disk, a file-size limit), it is cut back to
//     the end of the line before, so that it only ever holds whole lines.
//     False when the line is not in the file, with the system's reason (an
//     empty code when it gave none).
//   close(), which the destructor does as well.
class line_file;

inline void deleteFile(const std::string& name);

// The name the data files begin with; empty when it cannot be read.
inline std::string computerName();

// ---- The console ----

enum standard_stream { standard_output, standard_error };

// Whether the stream goes to a console (on POSIX a terminal).
inline bool isConsole(standard_stream stream);

// Escape sequences on standard error's console. Members: bool enable(),
// whether the console takes them now, switched on where it needs that; and
// restore(), which puts back what enable() changed.
class console_escapes;

// ---- Time ----

inline void sleepMilliseconds(unsigned milliseconds);

#if defined(_WIN32)
#include "console_platform_win.hpp"
#else
#include "console_platform_posix.hpp"
#endif
