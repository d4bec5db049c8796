// Defines PrePostInstallFunc: digest check, unpacking, start and exit-code rules of one install command.
#include "prepostinstallfunc.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "fileunpackfunc_lzma2.h"
#include "fileunpackfunc_zip.h"
#include "updateplan.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace {

bool isRegularFile(const QString &path)
{
    // QFileInfo::isFile follows links, so the separate isSymLink test is what refuses a link even
    // when it points at a regular file.
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

bool matches(const QString &path, const QString &sha512)
{
    // A missing file or a link fails here without CheckSigFunc ever reading it.
    return isRegularFile(path) && CheckSigFunc(path, sha512).run();
}

// Runs the command as the leader of a process group of its own, so a cancel reaches whatever it
// started as well.
class GroupLeaderProcess : public QProcess
{
protected:
    // setupChildProcess runs in the child between fork and exec; setpgid(0, 0) makes the child's
    // pid its group id, which is why Stop can signal the whole group with kill(-pid).
    void setupChildProcess() override { ::setpgid(0, 0); }
};

} // namespace

// This is also the timeout of each waitForFinished call in run(), so a shorter value only makes
// the waiting loop turn more often.
int PrePostInstallFunc::s_stillWaitingMs = 60000;

void PrePostInstallFunc::Stop::request()
{
    // request() and started() take the same lock, so a cancel that arrives before the group is
    // known is still carried out once started() is called.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requested = true;
    if (m_group > 0)
        ::kill(-m_group, SIGKILL);
}

bool PrePostInstallFunc::Stop::requested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
}

void PrePostInstallFunc::Stop::started(pid_t group)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_group = group;
    // The cancel came first: the group is killed as soon as it exists.
    if (m_requested)
        ::kill(-m_group, SIGKILL);
}

void PrePostInstallFunc::Stop::ended()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With the group cleared, a later request() only sets the flag and signals no process group.
    m_group = 0;
}

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand *command, const Configuration *config)
    : m_command(command), m_config(config)
{
}

QString PrePostInstallFunc::verifiedProgram(QString *reason) const
{
    // A command that is not among the release's files is refused before anything on disk is looked
    // at.
    if (!m_command->listed) {
        *reason = QStringLiteral("it is not a file of this release");
        return QString();
    }
    const QString file = m_config->m_tempDir + QLatin1Char('/') + m_command->command;
    QString program;
    if (matches(file, m_command->sha512)) {
        program = file;
    } else if (!m_command->packedSha512.isEmpty() && matches(file, m_command->packedSha512)) {
        // The download is the packed form; the replacement step still needs it as it is.
        const QString unpacked = m_config->m_tempDir + QLatin1Char('/') + m_command->unpackedName();
        // suffix() is the text after the last dot, so only a name such as "setup._lzma2_" is
        // unpacked as LZMA2; any other packed file goes to the zip unpacker.
        const bool lzma2 = QFileInfo(file).suffix() == QLatin1String("_lzma2_");
        const bool ok = lzma2 ? FileUnpackFunc_lzma2(file, unpacked).run() : FileUnpackFunc_Zip(file, unpacked).run();
        qDebug() << "Unpacked install command" << file << "to" << unpacked << ok;
        // The unpacked result must match the same digest as an unpacked download; the packed file
        // stays where it is.
        if (ok && matches(unpacked, m_command->sha512))
            program = unpacked;
    }
    if (program.isEmpty()) {
        *reason = QStringLiteral("its file is missing or does not match the product ini");
        return QString();
    }
    // Downloads are written with default permissions; the checked file becomes runnable, for us only.
    if (!QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *reason = QStringLiteral("it cannot be made executable");
        return QString();
    }
    return program;
}

bool PrePostInstallFunc::run()
{
    QStringList args;
    // Each argument gets "--" in front, so "quiet" is passed as "--quiet".
    for (const QString &argument : m_command->arguments)
        args << QStringLiteral("--") + argument;
    const QString &name = m_command->command;
    qDebug() << "Starting" << name << "args" << args;
    qDebug() << "temp dir:" << m_config->m_tempDir;
    emit message(QStringLiteral("Starting %1").arg(name));

    QString reason;
    const QString program = verifiedProgram(&reason);
    if (program.isEmpty()) {
        qDebug() << "Refusing to start" << name << reason;
        emit message(QStringLiteral("Failed to start %1: %2").arg(name, reason));
        // Only a required command fails the task; a failed optional one still counts as success.
        return !m_command->required;
    }

    // Checked before starting, so a cancel during the digest check or the unpacking starts
    // nothing.
    if (m_stop->requested()) {
        emit message(QStringLiteral("Cancelled %1").arg(name));
        return false;
    }
    GroupLeaderProcess process;
    // Nobody reads the command's output, and QProcess would buffer all of it.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QDir::toNativeSeparators(program), args, QIODevice::ReadOnly);
    qDebug() << "Starting" << name << "state" << process.state();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to start %1: %2").arg(name, process.errorString()));
        return !m_command->required;
    }
    qDebug() << "Wait for started completed";
    // The pid is also the group id, because of setpgid in the child.
    m_stop->started(pid_t(process.processId()));
    // A command that never ends holds the update until the player cancels: say what we wait for.
    bool ended = false;
    // Each timed-out wait reports and waits again; the loop leaves once the process has finished,
    // or when waiting fails with the process no longer running, which leaves ended false.
    while (!(ended = process.waitForFinished(s_stillWaitingMs)) && process.state() != QProcess::NotRunning) {
        qDebug() << "Still waiting for" << name;
        emit message(QStringLiteral("Still waiting for %1").arg(name));
    }
    m_stop->ended();
    // Checked before the exit status, so a cancelled command returns false even when it is
    // optional.
    if (m_stop->requested()) {
        qDebug() << "Cancelled" << name;
        emit message(QStringLiteral("Cancelled %1").arg(name));
        return false;
    }
    if (!ended) {
        qDebug() << "Failed to run process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to run %1: %2").arg(name, process.errorString()));
        return !m_command->required;
    }
    qDebug() << "Wait for finished completed";
    // A crash, including one by a signal, becomes -1 and falls to the default case.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << code;
    switch (code) {
    case 0: emit message(QStringLiteral("%1 completed sucessfully").arg(name)); return true;
    case 1:
        emit message(QStringLiteral("Failed to complete %1, exit code: %2").arg(name).arg(code));
        return !m_command->required;
    // The system keeps only the low 8 bits of an exit code: 1010 & 0xff is 242, so an exit code of
    // 242 also asks for a restart.
    case kRebootExitCode:
    case kRebootExitCode & 0xff: // what exit(1010) leaves of the code on this system
        emit message(QStringLiteral("%1 completed sucessfully, reboot required").arg(name));
        // Reaches the window through the queued connection made in
        // PrePostInstallTaskSpecification::createFunc().
        emit reboot_with_confirmation();
        return true;
    // Any other code, -1 included, shows no message and fails only a required command.
    default: return !m_command->required;
    }
}
