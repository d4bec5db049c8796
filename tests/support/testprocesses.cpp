// Defines the helpers that find and end a test's own processes through /proc.
#include "testprocesses.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>

QList<qint64> processesRunningFrom(const QString &dir)
{
    QList<qint64> pids;
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (canonical.isEmpty())
        return pids;
    const QString prefix = canonical + QLatin1Char('/');
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().startsWith(prefix))
            pids << pid;
    }
    return pids;
}

void killProcessesRunningFrom(const QString &dir)
{
    for (qint64 pid : processesRunningFrom(dir))
        ::kill(pid_t(pid), SIGKILL);
}
