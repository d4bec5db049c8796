// Defines the helpers that find and end a test's own processes through /proc.
#include "testprocesses.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

QList<qint64> processesRunningFrom(const QString &dir)
{
    QList<qint64> pids;
    // The canonical path resolves links the way the /proc/PID/exe targets are resolved; a missing
    // dir gives an empty path and so an empty list.
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (canonical.isEmpty())
        return pids;
    // The trailing slash keeps "/a/b" from matching a program in "/a/bc".
    const QString prefix = canonical + QLatin1Char('/');
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        // Entries such as "self" are not numbers and are skipped.
        const qint64 pid = entry.toLongLong(&numeric);
        // A link target that cannot be read comes back empty and never starts with the non-empty
        // prefix.
        if (numeric && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().startsWith(prefix))
            pids << pid;
    }
    return pids;
}

void killProcessesRunningFrom(const QString &dir)
{
    // Errors from kill are ignored, for example when the process has ended between listing and
    // killing.
    for (qint64 pid : processesRunningFrom(dir))
        ::kill(pid_t(pid), SIGKILL);
}

bool runAsOtherUser(const QString &command)
{
    const QByteArray bytes = command.toLocal8Bit();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped first, because once the user id is 65534 the process may no longer
        // change its group; exit codes 2 and 3 tell the failed drop from a failed exec.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::execl("/bin/sh", "sh", "-c", bytes.constData(), static_cast<char *>(nullptr));
        ::_exit(3);
    }
    int status = 0;
    // True only when fork worked, the wait reaped this child, and it ended normally with status 0.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
