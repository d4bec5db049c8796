// Tests of the patch engine's diagnostics log: formatting, filtering and fatal entries.
#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One write as the sink received it: the raw message and level, plus the fully formatted entry
// line that the header tests cut apart by column.
struct Entry {
    std::string message;
    LogLevel level;
    std::string entry;
};

// Keeps every write and counts flushes; the tests never register it, yet entries reach it, so they
// rely on constructing a LogBase being what attaches it to Log.
class RecordingSink : public LogBase
{
public:
    void flush(bool) override { ++flushes; }
    void close() override {}
    // Only the message, level and formatted entry are kept; the three middle arguments are ignored
    // by these tests.
    bool write(const std::string &message, LogLevel level, const std::string &, int, const std::string &,
               const std::string &entry) override
    {
        entries.push_back({message, level, entry});
        return true;
    }
    std::vector<Entry> entries;
    int flushes = 0;
};

class LogTest : public ::testing::Test
{
protected:
    // The threshold is process-wide, so a test that raises it would otherwise filter entries out
    // of the tests that run after it.
    void TearDown() override { SetLogThreshold(LogLevel_DEVEL); }
    // A fixture member, so it exists for the whole of each LogTest body and receives every Log
    // call made there.
    RecordingSink sink;
};

TEST_F(LogTest, EntryHasPaddedHeaderThenMessage)
{
    // Message, level, channel and id; the header test below checks where each lands.
    Log("hello", LogLevel_ERROR, "chan", 7);
    ASSERT_EQ(sink.entries.size(), 1u);
    const std::string &entry = sink.entries[0].entry;
    // 26-character time stamp, then level, channel and id in fixed-width columns.
    ASSERT_GE(entry.size(), 26u);
    // Dash, space and dot at 4, 10 and 19 fit a "YYYY-MM-DD HH:MM:SS.ffffff" stamp, which is
    // exactly 26 characters.
    EXPECT_EQ(entry[4], '-');
    EXPECT_EQ(entry[10], ' ');
    EXPECT_EQ(entry[19], '.');
    // Level is padded to 8, channel to 14 and id to 3 characters, each column opened by '|', with
    // one more '|' before the message.
    EXPECT_EQ(entry.substr(26), "|ERROR   |chan          |7  |hello");
}

TEST_F(LogTest, ZeroIdAndEmptyChannelLeaveBlankColumns)
{
    Log("x", LogLevel_DEBUG);
    ASSERT_EQ(sink.entries.size(), 1u);
    // An id of 0 leaves its column as spaces rather than printing "0".
    EXPECT_EQ(sink.entries[0].entry.substr(26), "|DEBUG   |              |   |x");
}

TEST_F(LogTest, ContinuationLinesAlignUnderTheMessage)
{
    Log("first\nsecond", LogLevel_WARNING);
    ASSERT_EQ(sink.entries.size(), 1u);
    const std::string &entry = sink.entries[0].entry;
    // The header ends where the message starts: 26 + "|WARNING |" (10) + channel column (15) + id
    // column with closing bar (4) gives 55, so "second" must follow 55 spaces.
    const size_t headerLength = entry.find("first");
    const size_t lineBreak = entry.find('\n');
    ASSERT_NE(lineBreak, std::string::npos);
    EXPECT_EQ(entry.substr(lineBreak + 1), std::string(headerLength, ' ') + "second");
}

TEST_F(LogTest, ThresholdSkipsLessImportantLevels)
{
    SetLogThreshold(LogLevel_ERROR);
    Log("skipped", LogLevel_DEBUG);
    Log("kept", LogLevel_ERROR);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].message, "kept");
}

TEST_F(LogTest, DatabaseNoiseNeverReachesSinks)
{
    // The third call repeats the first message on another channel and is the only one kept, so the
    // filter depends on the channel as well as on the text.
    Log("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "DatabaseQuery");
    Log("db_exec() select * from instance_properties where string_id = 'x'", LogLevel_ERROR, "DatabaseQuery");
    Log("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "Other");
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].entry.find("Other") != std::string::npos, true);
}

TEST_F(LogTest, SinkStopsReceivingAfterDestruction)
{
    // Both sinks receive "both"; after the delete only the fixture sink gets "first only", so it
    // ends with two entries.
    auto *second = new RecordingSink;
    Log("both", LogLevel_INFO);
    delete second;
    Log("first only", LogLevel_INFO);
    EXPECT_EQ(sink.entries.size(), 2u);
}

// A sink that other threads may still be logging to while it goes away.
class LeavingSink final : public RecordingSink
{
public:
    // Detaching in the most derived destructor happens before RecordingSink's vector is destroyed.
    ~LeavingSink() override { detach(); }
};

// Pool threads run the engine side by side: entries from several threads, sinks leaving and
// settings changing meanwhile must neither lose entries of a steady sink nor corrupt the list.
// Plain containers in the sinks are safe only because writes are serialised, which is part of what
// this checks (under ThreadSanitizer in CI).
TEST(LogConcurrency, SinksAndSettingsSurviveManyLoggingThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEntriesPerThread = 2000;
    constexpr int kLeavingSinks = 200;
    // Attached before any thread starts and never destroyed mid-run, so every logged entry must
    // reach it.
    RecordingSink steady;
    std::vector<std::unique_ptr<LeavingSink>> leaving;
    for (int i = 0; i < kLeavingSinks; ++i)
        leaving.push_back(std::make_unique<LeavingSink>());

    std::atomic<bool> stop{false};
    std::thread churn([&]() {
        // Runs until the loggers are done and all 200 leaving sinks are gone, so every sink is
        // destroyed even if the loggers finish first.
        for (int pass = 0; !stop.load() || !leaving.empty(); ++pass) {
            // Both ERROR and DEVEL let the ERROR entries through, so the steady count stays exact
            // while the setting flips.
            SetLogThreshold(pass % 2 ? LogLevel_ERROR : LogLevel_DEVEL);
            SetLogLocalTime(pass % 3 == 0);
            // Each pop destroys a LeavingSink while logger threads may be writing to it.
            if (!leaving.empty())
                leaving.pop_back();
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        // No capture needed: constexpr locals can be read inside the lambda without one.
        loggers.emplace_back([]() {
            for (int i = 0; i < kEntriesPerThread; ++i)
                Log("entry", LogLevel_ERROR);
        });
    }
    for (std::thread &logger : loggers)
        logger.join();
    // Stop only after the loggers join, so sinks keep leaving for as long as entries are written.
    stop = true;
    churn.join();
    // Restore the process-wide settings the churn thread left behind.
    SetLogThreshold(LogLevel_DEVEL);
    SetLogLocalTime(false);

    // 4 threads × 2000 entries = 8000, none lost.
    EXPECT_EQ(steady.entries.size(), size_t(kThreads * kEntriesPerThread));
}

TEST(LogDeathTest, CriticalEndsTheProcessEvenWithoutSinks)
{
    // Runs in a child process with no sink attached; a CRITICAL entry alone must exit with code 1.
    EXPECT_EXIT(Log("fatal", LogLevel_CRITICAL), ::testing::ExitedWithCode(1), "");
}

TEST(LogDeathTest, CriticalIsFlushedAndAssertionTextNamesExpression)
{
    // The sink is built inside the death statement, so it exists only in the child; the regex also
    // requires "<flushed>" after the entry text, proving the fatal entry is written and then
    // flushed before exiting.
    EXPECT_EXIT(
        {
            class StderrSink : public LogBase
            {
            public:
                void flush(bool) override { std::fputs("<flushed>", stderr); }
                void close() override {}
                bool write(const std::string &, LogLevel, const std::string &, int, const std::string &,
                           const std::string &entry) override
                {
                    std::fputs(entry.c_str(), stderr);
                    return true;
                }
            } sink;
            LogAssertionFailure("a == b", "some/source", 12);
        },
        ::testing::ExitedWithCode(1), "CRITICAL.*Assertion \"a == b\" failed at some/source:12; <flushed>");
}

TEST(LogDeathTest, LevelNameBeyondDevelopIsFatal)
{
    EXPECT_STREQ(LogLevelName(LogLevel_DEVEL), "DEVELOP");
    // 6 is one past DEVEL, which the test names as beyond develop; asking its name ends the
    // process.
    EXPECT_EXIT(LogLevelName(6), ::testing::ExitedWithCode(1), "");
}

} // namespace
