// Defines TestHooks: counting of update steps and the test build's self-kill.
#include "testhooks.h"

#ifdef MV3_TEST_HOOKS
#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A parsed kill point. Phase 0 matches neither process phase, so a point with traced set but phase
// 0 logs every step and never kills.
struct KillPoint {
    int phase = 0;
    long step = 0;
    bool traced = false;
};

// Unset or empty MV3_TEST_KILL_AT leaves tracing off. Any other text turns logging on, and only
// "1:<n>" or "2:<n>" with n of at least 1 also sets a kill point. For example, "2:7" kills at step
// 7 of phase 2, while "2:0", "3:5" and "2:7x" only trace.
KillPoint killPointFromEnvironment()
{
    KillPoint point;
    const char *text = std::getenv("MV3_TEST_KILL_AT");
    if (!text || !*text)
        return point;
    point.traced = true;
    char *end = nullptr;
    const long phase = std::strtol(text, &end, 10);
    // strtol stops at the first non-digit, so a well-formed value leaves end on the colon. A value
    // of "12" alone stops here.
    if (*end != ':')
        return point;
    const long step = std::strtol(end + 1, &end, 10);
    if (*end != '\0' || (phase != 1 && phase != 2) || step < 1)
        return point;
    point.phase = int(phase);
    point.step = step;
    return point;
}

} // namespace

void TestHooks::step(const char *what)
{
    // A function-local static is initialised once, thread-safely, on the first call, so the
    // environment is read only then.
    static const KillPoint point = killPointFromEnvironment();
    if (!point.traced)
        return;
    static const int phase = QCoreApplication::arguments().contains(QStringLiteral("--clientupdate")) ? 2 : 1;
    // The counter is atomic so steps reached from pool threads each get a distinct number.
    static std::atomic<long> count{0};
    const long n = ++count;
    qDebug() << "Test step" << phase << n << what;
    // SIGKILL cannot be caught, so no handler or destructor runs and the files stay exactly as
    // they are at this step.
    if (phase == point.phase && n == point.step) {
        qDebug() << "Test kill at step" << phase << n << what;
        ::kill(::getpid(), SIGKILL);
    }
}

void TestHooks::limitFileSize()
{
    // toLongLong yields 0 for unset or non-numeric text, and the check below treats that as no
    // limit.
    const qint64 limit = qEnvironmentVariable("MV3_TEST_CLIENT_FSIZE").toLongLong();
    if (limit <= 0 || !QCoreApplication::arguments().contains(QStringLiteral("--clientupdate")))
        return;
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are equal, so the process cannot raise the limit again.
    const struct rlimit rl = {rlim_t(limit), rlim_t(limit)};
    qDebug() << "Test file size limit" << limit << (::setrlimit(RLIMIT_FSIZE, &rl) == 0);
}
#else
void TestHooks::step(const char *) {}
void TestHooks::limitFileSize() {}
#endif
