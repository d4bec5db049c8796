// Defines the patch engine's diagnostics log.
#include "log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// The engine runs on several pool threads at once, so the settings are atomics and the sink list
// is guarded; sinks may come and go while entries are written.
std::atomic<int> g_threshold{LogLevel_DEVEL};
std::atomic<bool> g_localTime{false};
std::atomic<int> g_timestampStyle{0};
std::atomic<LogCriticalCallback> g_criticalCallback{nullptr};

// Held while a sink is added, removed or written to: a sink sees one write at a time and is never
// written to after its destructor returned.
std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<LogBase *> &sinks()
{
    static std::vector<LogBase *> list;
    return list;
}

const char *const kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};

bool isDroppedDatabaseNoise(const std::string &message, const std::string &channel)
{
    if (channel != "DatabaseQuery")
        return false;
    return message == "sqlite3_prepare failed no such column: string_id" ||
           message.find("db_exec() select * from instance_properties where string_id = '") != std::string::npos;
}

std::string timestamp()
{
    namespace pt = boost::posix_time;
    const pt::ptime now = g_localTime.load() ? pt::microsec_clock::local_time() : pt::microsec_clock::universal_time();
    // Style 0 is the only one defined: ISO-like date, time with microseconds.
    std::string text = pt::to_iso_extended_string(now);
    std::replace(text.begin(), text.end(), 'T', ' ');
    if (text.find('.') == std::string::npos)
        text += '.';
    return (boost::format("%026s") % text).str();
}

std::string indentContinuationLines(const std::string &message, size_t indent)
{
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        out += c;
        if (c == '\n')
            out.append(indent, ' ');
    }
    return out;
}

} // namespace

LogBase::LogBase()
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    sinks().push_back(this);
}

LogBase::~LogBase()
{
    detach();
}

void LogBase::detach()
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    auto &list = sinks();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

const char *LogLevelName(int level)
{
    if (!(level >= 0 && level <= LogLevel_DEVEL))
        LogAssertionFailure("lvl >= 0 && lvl <= LogLevel_DEVEL", "../../../deps/patchlog/log", __LINE__);
    return kLevelNames[level];
}

void Log(const std::string &message, LogLevel level, const std::string &channel, int id)
{
    if (isDroppedDatabaseNoise(message, channel))
        return;

    if (level <= g_threshold.load()) {
        const std::string stamp = timestamp();
        const std::string idText = id == 0 ? std::string() : std::to_string(id);
        const std::string header =
            (boost::format("%s|%-8s|%-14s|%-3s|") % stamp % LogLevelName(level) % channel % idText).str();
        const std::string entry = header + indentContinuationLines(message, header.size());
        if (!entry.empty()) {
            {
                const std::lock_guard<std::mutex> lock(sinkMutex());
                for (LogBase *sink : sinks()) {
                    const bool written = sink->write(message, level, channel, id, stamp, entry);
                    if (level == LogLevel_CRITICAL)
                        sink->flush(written);
                }
            }
            // Outside the lock: the callback may log, and exit() below destroys static sinks.
            const LogCriticalCallback callback = g_criticalCallback.load();
            if (level == LogLevel_CRITICAL && callback)
                callback(entry);
        }
    }

    if (level == LogLevel_CRITICAL)
        std::exit(1);
}

void LogAssertionFailure(const char *expression, const char *source, int line)
{
    Log((boost::format("Assertion \"%s\" failed at %s:%d; ") % expression % source % line).str(), LogLevel_CRITICAL);
    std::exit(1); // Log() already ended the process; this keeps [[noreturn]] honest.
}

void SetLogThreshold(int level)
{
    g_threshold = level;
}
void SetLogLocalTime(bool local)
{
    g_localTime = local;
}
void SetLogTimestampStyle(int style)
{
    g_timestampStyle = style;
}
void SetLogCriticalCallback(LogCriticalCallback callback)
{
    g_criticalCallback = callback;
}
