// Declares BuildProgress: a build's progress as one status line on a terminal, or one line per finished file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class BuildProgress
{
public:
    // Seconds from any fixed instant; only differences are shown.
    using Clock = std::function<double()>;
    // Takes the text exactly as it goes to the screen.
    using Output = std::function<void(const std::string &text)>;

    // A terminal gets one status line redrawn in place; anything else one line per finished file.
    BuildProgress(bool terminal, Clock clock, Output output);

    static Clock steadyClock();
    static Output standardError();

    void start(uint64_t files, uint64_t bytes);
    // A job on path began: the terminal's line names it.
    void working(const std::string &label);
    // One of a file's jobs ended; the file is finished with the last of them. Safe from any thread.
    void partDone(unsigned &partsLeft, const std::string &path, uint64_t bytes);
    // Clears the status line so that what follows starts on a clean line.
    void finish();

    // "1.5 MB", "0:42", "1:02:03": shared with the summary.
    static std::string bytesText(uint64_t bytes);
    static std::string timeText(double seconds);

private:
    void drawStatus();

    // Redraws more often than this only flicker and cost time on a slow terminal.
    static constexpr double kRedrawInterval = 0.25;
    // The status line must not wrap, or the carriage return redraws only its last row.
    static constexpr size_t kLineWidth = 79;

    const bool m_terminal;
    const Clock m_clock;
    const Output m_output;
    std::mutex m_mutex;
    double m_started = 0;
    double m_drawn = 0;
    bool m_shown = false;
    uint64_t m_files = 0, m_bytes = 0, m_filesDone = 0, m_bytesDone = 0;
    std::string m_current;
};
