// The log file and the developer traces.
//
// WriteToLog appends lasting events ("message <local time text>") to the log
// file and copies them to standard error; dlog writes one trace line
// "func(): file: line: message" to standard error only. The log file is
// opened and closed for every entry and rotated to "dopost0.log" once it
// holds more than 100,000,000 bytes.
//
// Under a service manager (set_log_stream) each entry goes instead, without
// its time, to the descriptor the manager gave as standard error, each line
// led by its priority as sd-daemon(3) reads it ("<3>" an error, "<4>" a
// warning, "<5>" a notice, "<6>" information), so the journal shows what the
// log file shows and the traces stay out of it.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <string>

namespace zovezeri {

inline constexpr off_t kLogRotateBytes = 100000000;
inline constexpr const char* kRotatedLog = "dopost0.log";

// Path of the log file; "dopost.log" until the worker's second argument
// replaces it.
void set_logfile(const std::string& path);
const std::string& logfile();

// Size of the file in bytes, or -1 when its status cannot be read.
off_t get_file_size_by_stat(const char* path);

// The priorities of sd-daemon(3) (syslog's numbers).
enum LogPriority { kLogErr = 3, kLogWarning = 4, kLogNotice = 5, kLogInfo = 6 };

// Entries from now on also go to `fd` (a copy of the service manager's
// standard error), prefixed with their priority; -1 ends it.
void set_log_stream(int fd);

// An entry of information (kLogInfo).
int WriteToLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// An entry of the given priority.
int WriteToLogAt(LogPriority priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One line "`prefix`message YYYY-MM-DD hh:mm:ss" (local time) to standard error: the log
// of zovezeri-api, whose service manager keeps it.
void stderr_line(const char* prefix, const char* fmt, va_list ap);
int dlog(const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace zovezeri

// Trace from the calling function; `module` is the module's name
// ("zovezeri", "mysql", "background_cmd" ...).
#define DLOG(module, ...) ::zovezeri::dlog(__func__, module, __LINE__, __VA_ARGS__)
// A trace with an empty message: marks a step (start-up, connect).
#define DLOG_STEP(module) ::zovezeri::dlog(__func__, module, __LINE__, "%s", "")
