// Tests the install commands: real child processes, exit codes, optional commands, digest checks and packed commands.
#include "configuration.h"
#include "container.h"
#include "prepostinstallfunc.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "sha512.h"
#include "spytexts.h"
#include "testfiles.h"
#include "updateplan.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// A shell script that records its arguments, one a line, and then runs tail (an exit or a kill).
QByteArray script(const QString &record, const QByteArray &tail)
{
    // The record path is wrapped in single quotes so that a temporary path holding spaces stays
    // one word for the shell. printf repeats its format once per argument, so the arguments "a"
    // and "b b" leave the record holding "a\nb b\n".
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(record) + "'\n" + tail + "\n";
}

// Writes the data through zlib into a file and returns that file's bytes, so the result is a whole
// gzip stream as a download would carry it. It returns an empty array when the file cannot be
// opened for writing.
QByteArray gzipped(const QByteArray &data)
{
    // The folder and the .gz inside it are removed when the function returns, after readTestFile
    // has already taken the bytes.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("g.gz"));
    gzFile out = gzopen(path.constData(), "wb");
    if (!out)
        return QByteArray();
    // gzclose has to run before the file is read back, because it flushes the last compressed
    // block and writes the gzip trailer.
    gzwrite(out, data.constData(), unsigned(data.size()));
    gzclose(out);
    return readTestFile(dir.filePath("g.gz"));
}

// The process may take a while on a loaded machine; only the task's end is waited for.
void waitForEnd(TaskSpecification *task)
{
    // Both ends quit the loop, because a task either finishes or is canceled, and waiting on only
    // one of them could block forever.
    QEventLoop loop;
    QObject::connect(task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // A task that already ended inside execute() has emitted its signal before the loop existed,
    // so entering exec() then would never return; the state check skips the wait in that case.
    if (task->state == TaskSpecification::Running)
        loop.exec();
}

// A process that is gone, or a zombie nobody has reaped yet: it runs no more.
bool isAlive(pid_t pid)
{
    // A pid of 0 or less is never a live process here; 0 is also what QList::value gives for a
    // missing entry.
    if (pid <= 0)
        return false;
    // An unreadable /proc entry means the process is gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The command name between the parentheses may itself hold ')', so the last one is taken, and
    // the state letter comes two characters after it. For "123 (sh) Z 1 ..." the last ')' is at
    // index 7, and mid(9, 1) gives "Z".
    const int end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) != "Z";
}

// What one task run leaves behind: its final state and the texts of every message it emitted, in
// order.
struct Run {
    TaskSpecification::TaskState state;
    QStringList messages;
    int reboots = 0;
};

} // namespace

// Each test plants shell scripts in the download folder and runs them through the worker, the
// single-command task or the list task, then checks states, messages and files the scripts wrote.
class TestPrePostInstall : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void exitCodes_data();
    void exitCodes();
    void argumentsArePrefixed();
    void onlyCheckedFilesRun_data();
    void onlyCheckedFilesRun();
    void packedCommandIsUnpackedAndChecked_data();
    void packedCommandIsUnpackedAndChecked();
    void listRunsInOrderAndStopsAtFailure_data();
    void listRunsInOrderAndStopsAtFailure();
    void cancelEndsTheWholeCommandGroup_data();
    void cancelEndsTheWholeCommandGroup();

private:
    // Writes the command file with default permissions, as a download is, and plans it.
    InstallCommand plant(const QString &name, const QByteArray &bytes, bool required = true);
    Run runTask(const InstallCommand &command);
    QString record() const { return m_home.filePath(QStringLiteral("args")); }

    QTemporaryDir m_temp;
    QTemporaryDir m_home;
    Configuration m_config;
};

// Runs before every test function, so each one starts with an empty download folder, no argument
// record and a configuration pointing at both folders.
void TestPrePostInstall::init()
{
    QVERIFY(m_temp.isValid() && m_home.isValid());
    // The folder is removed and recreated at the same path, so QTemporaryDir still owns its
    // removal at the end, and no file of an earlier test is left in it.
    QDir(m_temp.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_temp.path()));
    // m_home is not emptied between tests, so the record is removed here; a test can then read
    // QFile::exists(record()) as proof that its own script ran.
    QFile::remove(record());
    m_config.m_tempDir = m_temp.path();
    // The install folder holds a space in its name and is never created. argumentsArePrefixed
    // checks that the space still reaches the script inside one argument.
    m_config.m_installDir = m_home.filePath(QStringLiteral("install dir"));
}

// The name may hold a subfolder, such as "tools/c.sh.gz", which the caller must create first. The
// digest is taken of exactly the bytes written, so any later change to the file breaks the match.
InstallCommand TestPrePostInstall::plant(const QString &name, const QByteArray &bytes, bool required)
{
    writeTestFile(m_temp.filePath(name), bytes);
    // Owner read and write only, mode 0600: any execute bit seen after a run was set by the code
    // under test.
    QFile::setPermissions(m_temp.filePath(name), QFile::ReadOwner | QFile::WriteOwner);
    InstallCommand command;
    command.command = name;
    command.required = required;
    command.listed = true;
    command.sha512 = Sha512::hashHex(bytes);
    return command;
}

Run TestPrePostInstall::runTask(const InstallCommand &command)
{
    // The task lives on this stack frame, so it must outlive waitForEnd. The spy is attached
    // before execute(), so messages sent synchronously during the start are caught too.
    PrePostInstallTaskSpecification task(&command, &m_config, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    waitForEnd(&task);
    Run run;
    run.state = task.state;
    run.messages = spyTexts(messages);
    return run;
}

void TestPrePostInstall::exitCodes_data()
{
    // tail ends the script; finishes is the expected result of run() and the task's end;
    // lastMessage is the final message text; reboots counts reboot_with_confirmation emissions.
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<QString>("lastMessage");
    QTest::addColumn<int>("reboots");

    const QString ok = QStringLiteral("c.sh completed sucessfully");
    const QString one = QStringLiteral("Failed to complete c.sh, exit code: 1");
    const QString reboot = QStringLiteral("c.sh completed sucessfully, reboot required");
    const QString started = QStringLiteral("Starting c.sh");
    QTest::newRow("0, required") << QByteArray("exit 0") << true << true << ok << 0;
    QTest::newRow("1, required") << QByteArray("exit 1") << true << false << one << 0;
    QTest::newRow("1, optional") << QByteArray("exit 1") << false << true << one << 0;
    // exit(1010) reaches the parent as 1010 modulo 256 on this system.
    QTest::newRow("1010 as the system passes it on") << QByteArray("exit 242") << true << true << reboot << 1;
    // Exit code 2 and a death by signal add no message after the start, so "Starting c.sh" stays
    // the last one. An optional command with the same outcome still counts as finished.
    QTest::newRow("2, required: no text") << QByteArray("exit 2") << true << false << started << 0;
    QTest::newRow("2, optional") << QByteArray("exit 2") << false << true << started << 0;
    // kill -9 $$ kills the script's own shell, so the child ends by a signal and gives no exit
    // code.
    QTest::newRow("killed by a signal, required") << QByteArray("kill -9 $$") << true << false << started << 0;
    QTest::newRow("killed by a signal, optional") << QByteArray("kill -9 $$") << false << true << started << 0;
}

void TestPrePostInstall::exitCodes()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, required);
    QFETCH(bool, finishes);
    QFETCH(QString, lastMessage);
    QFETCH(int, reboots);

    // Each row plants the same script with its own tail and the row's required flag.
    const InstallCommand command = plant(QStringLiteral("c.sh"), script(record(), tail), required);
    // The worker on this thread, so the restart request is seen as it is emitted.
    PrePostInstallFunc func(&command, &m_config);
    // Both spies are attached before run(), which works synchronously on this thread.
    QSignalSpy messages(&func, &ASyncFunc::message);
    QSignalSpy reboot(&func, &PrePostInstallFunc::reboot_with_confirmation);
    QCOMPARE(func.run(), finishes);
    // last() needs at least one message; every row expects at least the start text.
    QCOMPARE(spyTexts(messages).last(), lastMessage);
    QCOMPARE(reboot.count(), reboots);
    // It really ran, from a file that is now executable for its owner only.
    QVERIFY(QFile::exists(record()));
    struct stat status;
    // The mode is read with stat(2) to see the exact permission bits. The 07777 mask drops the
    // file-type bits and keeps setuid, setgid, sticky and rwx, so only 0700 passes: plant's 0600
    // plus owner execute, with nothing for group or others.
    QCOMPARE(::stat(QFile::encodeName(m_temp.filePath("c.sh")).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0700));

    // The task turns the worker's verdict into its end.
    QFile::remove(record());
    // The same command runs again, now through the task, which wraps the worker and turns its
    // verdict into Finished or Failed.
    const Run run = runTask(command);
    QCOMPARE(run.state, finishes ? TaskSpecification::Finished : TaskSpecification::Failed);
    // However the command ends, the task's first message is the start text.
    QCOMPARE(run.messages.first(), QStringLiteral("Starting c.sh"));
}

void TestPrePostInstall::argumentsArePrefixed()
{
    // Every argument reaches the script with "--" in front: "-v" becomes "---v", an empty argument
    // becomes "--" alone, and "two words" stays one argument.
    InstallCommand command = plant(QStringLiteral("c.sh"), script(record(), "exit 0"));
    // As compilation leaves them: "__MV3_DIR__" already replaced.
    command.arguments = QStringList{QStringLiteral("target=") + m_config.m_installDir, QStringLiteral("-v"), QString(),
                                    QStringLiteral("two words")};
    QCOMPARE(runTask(command).state, TaskSpecification::Finished);
    QCOMPARE(QString::fromUtf8(readTestFile(record())),
             QStringLiteral("--target=%1\n---v\n--\n--two words\n").arg(m_config.m_installDir));
}

// flaw names what is spoiled after planting, and reason is the text after "Failed to start c.sh:
// ". The loop adds each flaw once as required and once as optional, eight rows in all.
void TestPrePostInstall::onlyCheckedFilesRun_data()
{
    QTest::addColumn<QString>("flaw");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("reason");

    const QString missing = QStringLiteral("its file is missing or does not match the product ini");
    for (bool required : {true, false}) {
        const char *kind = required ? "required" : "optional";
        QTest::addRow("not in the product ini, %s", kind)
            << "unlisted" << required << QStringLiteral("it is not a file of this release");
        QTest::addRow("changed after its download, %s", kind) << "changed" << required << missing;
        QTest::addRow("missing, %s", kind) << "missing" << required << missing;
        QTest::addRow("a link to the right bytes, %s", kind) << "link" << required << missing;
    }
}

// Whatever the flaw, the script must never start. A required command fails the task; an optional
// one lets it finish.
void TestPrePostInstall::onlyCheckedFilesRun()
{
    QFETCH(QString, flaw);
    QFETCH(bool, required);
    QFETCH(QString, reason);

    const QByteArray bytes = script(record(), "exit 0");
    InstallCommand command = plant(QStringLiteral("c.sh"), bytes, required);
    if (flaw == QLatin1String("unlisted")) {
        // The file and its digest stay right, so only the missing listing can refuse it.
        command.listed = false;
    } else if (flaw == QLatin1String("changed")) {
        // The line is appended after plant took the digest, so the file on disk no longer matches
        // command.sha512. The record check at the end shows the script did not run at all.
        writeTestFile(m_temp.filePath("c.sh"), bytes + "rm -rf \"$HOME\"\n");
    } else if (flaw == QLatin1String("missing")) {
        QFile::remove(m_temp.filePath("c.sh"));
    } else {
        // m_home is not emptied between tests, so a real.sh from an earlier row is removed first;
        // otherwise the rename would fail. The link then points at bytes whose digest matches, and
        // the command must still be refused.
        QFile::remove(m_home.filePath("real.sh"));
        QVERIFY(QFile::rename(m_temp.filePath("c.sh"), m_home.filePath("real.sh")));
        QVERIFY(QFile::link(m_home.filePath("real.sh"), m_temp.filePath("c.sh")));
    }
    const Run run = runTask(command);
    QCOMPARE(run.state, required ? TaskSpecification::Failed : TaskSpecification::Finished);
    QCOMPARE(run.messages.last(), QStringLiteral("Failed to start c.sh: %1").arg(reason));
    QVERIFY(!QFile::exists(record()));
}

// gzip selects a zlib stream named ".gz" instead of a container named "._lzma2_". wrongResult
// packs another script, so the download matches its own digest but its content does not.
void TestPrePostInstall::packedCommandIsUnpackedAndChecked_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("wrongResult");
    QTest::newRow("container") << false << false;
    QTest::newRow("gzip") << true << false;
    QTest::newRow("container of other bytes") << false << true;
}

void TestPrePostInstall::packedCommandIsUnpackedAndChecked()
{
    QFETCH(bool, gzip);
    QFETCH(bool, wrongResult);

    const QByteArray program = script(record(), "exit 0");
    // The name lies in a subfolder, which is why "tools" is created before plant writes into it.
    const QString name = gzip ? QStringLiteral("tools/c.sh.gz") : QStringLiteral("tools/c.sh._lzma2_");
    const QByteArray download =
        gzip ? gzipped(program) : packedContainer(wrongResult ? script(record(), "echo other; exit 0") : program);
    QVERIFY(QDir().mkpath(m_temp.filePath("tools")));
    // plant hashes the bytes it writes, so its digest belongs to the packed download. The next two
    // lines move that digest to packedSha512 and set sha512 to the unpacked program's digest: one
    // is checked before unpacking, the other after.
    InstallCommand command = plant(name, download);
    command.packedSha512 = command.sha512;
    command.sha512 = Sha512::hashHex(program);

    const Run run = runTask(command);
    // With other content packed, the packed digest still matches but the unpacked one does not.
    // The task then fails, and the record stays absent because the program never ran.
    QCOMPARE(run.state, wrongResult ? TaskSpecification::Failed : TaskSpecification::Finished);
    QCOMPARE(QFile::exists(record()), !wrongResult);
    // The packed download stays as it is for the replacement step.
    QCOMPARE(readTestFile(m_temp.filePath(name)), download);
    if (!wrongResult)
        QCOMPARE(readTestFile(m_temp.filePath(command.unpackedName())), program);
}

void TestPrePostInstall::listRunsInOrderAndStopsAtFailure_data()
{
    // exitCodes and required give one entry per command. ran is how many commands wrote to the
    // order file, and finishes is the list task's expected end.
    QTest::addColumn<QList<int>>("exitCodes");
    QTest::addColumn<QList<bool>>("required");
    QTest::addColumn<int>("ran");
    QTest::addColumn<bool>("finishes");

    QTest::newRow("empty") << QList<int>{} << QList<bool>{} << 0 << true;
    QTest::newRow("all succeed") << QList<int>{0, 0, 0} << QList<bool>{true, true, true} << 3 << true;
    // Exit 1 of the optional second command does not stop the list, so all three run.
    QTest::newRow("an optional failure goes on") << QList<int>{0, 1, 0} << QList<bool>{true, false, true} << 3 << true;
    // Exit 3 of the required second command stops the list: commands 0 and 1 ran and the third
    // never started, so ran is 2.
    QTest::newRow("a required failure stops") << QList<int>{0, 3, 0} << QList<bool>{true, true, true} << 2 << false;
}

void TestPrePostInstall::listRunsInOrderAndStopsAtFailure()
{
    QFETCH(QList<int>, exitCodes);
    QFETCH(QList<bool>, required);
    QFETCH(int, ran);
    QFETCH(bool, finishes);

    // The order file lives in m_home, which init does not empty, so it is removed here.
    const QString order = m_home.filePath(QStringLiteral("order"));
    QFile::remove(order);
    QList<InstallCommand> commands;
    for (int i = 0; i < exitCodes.size(); ++i) {
        // Each script appends its index with ">>", so the file grows in the order the scripts ran.
        // When all three run it reads "0\n1\n2\n".
        const QByteArray body = "#!/bin/sh\necho " + QByteArray::number(i) + " >> '" + QFile::encodeName(order) +
                                "'\nexit " + QByteArray::number(exitCodes.at(i)) + "\n";
        commands << plant(QStringLiteral("c%1.sh").arg(i), body, required.at(i));
    }
    // The list task keeps a pointer to commands, so the list must outlive it.
    PrePostInstallListTaskSpecification list(&commands, &m_config, nullptr, 0.1);
    QSignalSpy messages(&list, &TaskSpecification::message);
    list.execute();
    waitForEnd(&list);
    QCOMPARE(list.state, finishes ? TaskSpecification::Finished : TaskSpecification::Failed);
    QString expected;
    for (int i = 0; i < ran; ++i)
        expected += QString::number(i) + QLatin1Char('\n');
    // When no command ran, the order file does not exist, and the text read for it is expected to
    // be "<missing>".
    QCOMPARE(QString::fromLatin1(readTestFile(order)), ran ? expected : QStringLiteral("<missing>"));
    const QStringList texts = spyTexts(messages);
    // The list's start text appears exactly when there is at least one command.
    QCOMPARE(texts.contains(QStringLiteral("Starting install condition")), !commands.isEmpty());
}

void TestPrePostInstall::cancelEndsTheWholeCommandGroup_data()
{
    QTest::addColumn<bool>("required");
    QTest::newRow("required") << true;
    // However optional, a command the player gave up on stops the update.
    QTest::newRow("optional") << false;
}

void TestPrePostInstall::cancelEndsTheWholeCommandGroup()
{
    QFETCH(bool, required);
    // The pids file lives in m_home, which init does not empty, so it is removed before the script
    // can write it.
    const QString pids = m_home.filePath(QStringLiteral("pids"));
    QFile::remove(pids);
    // Never ends by itself, and leaves a grandchild that would outlive a kill of the command alone.
    const QByteArray body = "#!/bin/sh\nsleep 100000 &\necho $$ $! > '" + QFile::encodeName(pids) + ".part'\nmv '" +
                            QFile::encodeName(pids) + ".part' '" + QFile::encodeName(pids) + "'\nwait\n";
    // next.sh writes the record if it ever runs, which the final check relies on.
    QList<InstallCommand> commands{plant(QStringLiteral("c.sh"), body, required),
                                   plant(QStringLiteral("next.sh"), script(record(), "exit 0"))};
    // The interval is a static shared by every test. It is lowered so that "Still waiting for
    // c.sh" comes within milliseconds, and it is restored before any QVERIFY can leave the
    // function.
    PrePostInstallFunc::s_stillWaitingMs = 20;
    PrePostInstallListTaskSpecification list(&commands, &m_config, nullptr, 0.1);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QSignalSpy ended(&list, &TaskSpecification::canceled);
    list.execute();

    QList<pid_t> group;
    // The cancel is sent only once the script has written both pids and the worker has reported
    // the wait, so the command is surely blocked inside its own wait. The 60-second limit covers a
    // slow machine.
    const bool running = QTest::qWaitFor(
        [&] { return QFile::exists(pids) && spyTexts(messages).contains(QStringLiteral("Still waiting for c.sh")); },
        60000);
    // The file holds "SHELLPID SLEEPPID\n"; simplified() drops the newline. The script writes a
    // ".part" file and then moves it, so the file never appears half written. If the wait timed
    // out, the list may come out short, which the size check below catches.
    for (const QByteArray &pid : readTestFile(pids).simplified().split(' '))
        group << pid_t(pid.toInt());
    list.cancel();
    const bool stopped = QTest::qWaitFor([&] { return ended.count() == 1; }, 60000);
    // Both the shell and its background sleep must be gone, which shows the cancel reached every
    // process of the command's group. A missing pid reads as 0, which isAlive counts as gone.
    const bool groupGone = QTest::qWaitFor([&] { return !isAlive(group.value(0)) && !isAlive(group.value(1)); }, 60000);
    // The interval is restored before any check, for the same reason it was lowered before the
    // run.
    PrePostInstallFunc::s_stillWaitingMs = 60000;
    // Whatever failed above, nothing of the test stays running.
    for (pid_t pid : group)
        if (pid > 0)
            ::kill(pid, SIGKILL);

    // All checks come after the cleanup, because a failing QVERIFY returns at once and would
    // otherwise leave the sleep running.
    QVERIFY(running);
    QCOMPARE(group.size(), 2);
    QVERIFY(stopped);
    QVERIFY(groupGone);
    // A canceled list ends as Failed for both the required and the optional row.
    QCOMPARE(list.state, TaskSpecification::Failed);
    QCOMPARE(spyTexts(messages).last(), QStringLiteral("Cancelled c.sh"));
    // The next command never started.
    QVERIFY(!QFile::exists(record()));
}

// QTEST_GUILESS_MAIN gives a QCoreApplication, which the event loops, signal spies and child
// processes here need.
QTEST_GUILESS_MAIN(TestPrePostInstall)
#include "tst_prepostinstall.moc"
