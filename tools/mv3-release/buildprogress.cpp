// Defines BuildProgress: the counters, the time estimate and the two ways of showing them.
#include "buildprogress.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace {

// File names come from the release folders: a control character would drive the terminal.
std::string printable(const std::string &text)
{
    std::string shown = text;
    for (char &c : shown) {
        // Only bytes below 0x20 and DEL become "?"; bytes from 0x80 up stay, so UTF-8 names keep
        // their letters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown;
}

// Cuts text to at most width bytes from its end, never inside a UTF-8 sequence.
std::string tail(const std::string &text, size_t width)
{
    if (text.size() <= width)
        return text;
    // Under 4 bytes there is no room for "..." plus one byte.
    if (width < 4)
        return std::string();
    // Example: 100 bytes cut to width 20 gives from = 83, so the result is "..." plus 17 bytes.
    // Moving past continuation bytes (10xxxxxx) can make the result shorter than width.
    size_t from = text.size() - width + 3;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        ++from;
    return "..." + text.substr(from);
}

} // namespace

BuildProgress::BuildProgress(bool terminal, Clock clock, Output output)
    : m_terminal(terminal), m_clock(std::move(clock)), m_output(std::move(output))
{
}

BuildProgress::Clock BuildProgress::steadyClock()
{
    // A steady clock does not jump when the wall clock is set, so elapsed times stay right.
    return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

BuildProgress::Output BuildProgress::standardError()
{
    return [](const std::string &text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    };
}

std::string BuildProgress::bytesText(uint64_t bytes)
{
    static const char *const units[] = {"kB", "MB", "GB", "TB"};
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
        return text;
    }
    double value = double(bytes) / 1000;
    size_t unit = 0;
    // The limit is 999.95 and not 1000 because "%.1f" would print 999.96 kB as "1000.0 kB".
    // Example: 1,500,000 bytes give 1500 kB, which becomes "1.5 MB". Above TB the value keeps
    // growing in TB.
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1000;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string BuildProgress::timeText(double seconds)
{
    // Rounds to the nearest second, and zero or negative counts as 0. Example: 3723.4 s gives
    // 3723, which prints as "1:02:03".
    const uint64_t whole = seconds > 0 ? static_cast<uint64_t>(seconds + 0.5) : 0;
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600, unsigned(whole / 60 % 60),
                      unsigned(whole % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(whole / 60), unsigned(whole % 60));
    return text;
}

void BuildProgress::start(uint64_t files, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files = files;
    m_bytes = bytes;
    m_filesDone = m_bytesDone = 0;
    // m_drawn is left alone, so working() may still skip a redraw until the interval since the
    // last drawing has passed.
    m_started = m_clock();
    m_current.clear();
    if (m_terminal)
        drawStatus();
}

void BuildProgress::working(const std::string &label)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current = label;
    if (m_terminal && m_clock() - m_drawn >= kRedrawInterval)
        drawStatus();
}

void BuildProgress::partDone(unsigned &partsLeft, const std::string &path, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // partsLeft is the file's shared job count, changed only under the lock. Example: with 3 jobs,
    // the first two calls only count down and the third counts the file. A count that is already 0
    // is ignored, so a file is never counted twice.
    if (partsLeft == 0 || --partsLeft > 0)
        return;
    ++m_filesDone;
    m_bytesDone += bytes;
    const double now = m_clock();
    if (m_terminal) {
        // The last file is always drawn, so the final line shows the full counts even within the
        // redraw interval.
        if (now - m_drawn >= kRedrawInterval || m_filesDone == m_files)
            drawStatus();
        return;
    }
    char counts[64];
    // Gives lines such as "[3/10] path (1.5 MB, 0:42)", where the time is the time since start.
    std::snprintf(counts, sizeof counts, "[%" PRIu64 "/%" PRIu64 "] ", m_filesDone, m_files);
    m_output(counts + printable(path) + " (" + bytesText(bytes) + ", " + timeText(now - m_started) + ")\n");
}

void BuildProgress::finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns to the start of the line and erases it, but only if a status line was drawn.
    if (m_terminal && m_shown)
        m_output("\r\033[K");
    m_shown = false;
}

void BuildProgress::drawStatus()
{
    // Callers hold m_mutex while this runs.
    const double now = m_clock();
    const double elapsed = now - m_started;
    char counts[160];
    std::snprintf(counts, sizeof counts, "%" PRIu64 "/%" PRIu64 " files, %s of %s, %s", m_filesDone, m_files,
                  bytesText(m_bytesDone).c_str(), bytesText(m_bytes).c_str(), timeText(elapsed).c_str());
    std::string line = counts;
    // The rate so far is the best guess for the rest; there is none before the first byte.
    if (m_bytesDone > 0 && m_bytesDone < m_bytes)
        line += ", " + timeText(elapsed * double(m_bytes - m_bytesDone) / double(m_bytesDone)) + " left";
    // The 2 bytes are for ": "; tail() gets only what is left, so the line stays within
    // kLineWidth.
    if (!m_current.empty() && line.size() + 2 < kLineWidth)
        line += ": " + tail(printable(m_current), kLineWidth - line.size() - 2);
    m_output("\r\033[K" + line);
    m_drawn = now;
    m_shown = true;
}
