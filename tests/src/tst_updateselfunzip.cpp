// Tests the self-update step: the new updater's files built and checked in the temporary directory, its mode,
// update.ini and translations.
#include "configuration.h"
#include "sha512.h"
#include "spytexts.h"
#include "testfiles.h"
#include "updateinidata.h"
#include "updateplan.h"
#include "updateselfunziptaskspecification.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Version stored in the session record by init and expected back in update.ini after every run of
// newUpdaterIsBuiltAndChecked.
const int kVersion = 12;

// Returns the permission bits, including setuid, setgid and sticky, read with stat, or -1 when
// stat fails; the tests treat -1 as a missing file.
int modeOf(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// The old and new programs share the same 20000-byte pattern after their first lines, and the new
// one adds 300 bytes of a second pattern, so a patch between them has common data to reuse. Each
// is built once and the same bytes come back on every call, so hashes taken at different points
// agree.
const QByteArray &oldProgram()
{
    static const QByteArray c = "#!/bin/sh\n# old\n" + testPattern(20000, 1);
    return c;
}

const QByteArray &newProgram()
{
    static const QByteArray c = "#!/bin/sh\n# new\n" + testPattern(20000, 1) + testPattern(300, 2);
    return c;
}

} // namespace

class TestUpdateSelfUnzip : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void newUpdaterIsBuiltAndChecked_data();
    void newUpdaterIsBuiltAndChecked();
    void translationsAreCopiedButNotOverwritten();
    void withoutSessionRecordTheStepFails();

private:
    // Runs one task over the given entries and waits up to 60 s until exactly one finished or
    // canceled signal has arrived. It then keeps the final state and the texts of every message
    // and error signal for the checks.
    void run(const QList<ReplaceEntry> &entries);
    QStringList m_messages;
    QStringList m_errors;
    TaskSpecification::TaskState m_state = TaskSpecification::Idle;

    // init empties and recreates both directories, so each test function starts with an empty
    // session folder and an empty installation.
    QTemporaryDir m_temp;
    QTemporaryDir m_install;
    Configuration m_config;
};

// Leftover translations from an earlier test are removed so they cannot be copied into this run.
// The session record written last is what the task reads; withoutSessionRecordTheStepFails removes
// it to make the step fail.
void TestUpdateSelfUnzip::init()
{
    QDir(m_temp.path()).removeRecursively();
    QDir(m_install.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_temp.path()) && QDir().mkpath(m_install.path()));
    QDir(UpdateSelfUnzipTaskSpecification::translationsSourceDir()).removeRecursively();
    m_config.m_clientUpdate = 0;
    m_config.m_tempDir = m_temp.path();
    m_config.m_installDir = m_install.path();
    QVERIFY(UpdateIniData::modify(kVersion, m_temp.path(), m_install.path(), Configuration::defaultClientType(0)));
}

// The record is removed so no later test starts with this one's session.
void TestUpdateSelfUnzip::cleanup()
{
    UpdateIniData::removeRecord();
    QDir(UpdateSelfUnzipTaskSpecification::translationsSourceDir()).removeRecursively();
}

void TestUpdateSelfUnzip::run(const QList<ReplaceEntry> &entries)
{
    UpdateSelfUnzipTaskSpecification task(&entries, &m_config, nullptr, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 60000);
    m_state = task.state;
    m_messages = spyTexts(messages);
    m_errors = spyTexts(errors);
}

// Builds one clean row and one row with wrong built bytes for each of the three kinds, plus a
// patch row without an installed program. In failureText, %1 is later replaced by the temporary
// directory's path.
void TestUpdateSelfUnzip::newUpdaterIsBuiltAndChecked_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("flaw");
    QTest::addColumn<QString>("failureText");

    const QString check = QStringLiteral("Signature check failed for %1/update");
    for (const char *kind : {"container", "patch", "plain"}) {
        QTest::addRow("%s", kind) << kind << QString() << QString();
        // The download passed its own check, but what it gives is not the program the ini lists.
        QTest::addRow("%s giving other bytes", kind) << kind << "other result" << check;
    }
    QTest::newRow("patch for a missing installed program")
        << "patch"
        << "not installed" << QStringLiteral("Could not patch '%1/update_old' to '%1/update'");
}

void TestUpdateSelfUnzip::newUpdaterIsBuiltAndChecked()
{
    QFETCH(QString, kind);
    QFETCH(QString, flaw);
    QFETCH(QString, failureText);

    // With "other result", the file on disk yields a 4000-byte pattern while every hash and size
    // in the entry still describe newProgram, so only the final check of the built program can
    // reject it.
    const bool other = flaw == QLatin1String("other result");
    const QByteArray built = other ? testPattern(4000, 9) : newProgram();
    ReplaceEntry entry;
    entry.section = QStringLiteral("update");
    // A plain download already sits under its final name and carries only downloadSha512. The
    // other kinds store a packed file and a targetName, with the hash and size of the unpacked
    // result.
    if (kind == QLatin1String("plain")) {
        entry.fileName = QStringLiteral("update");
        QVERIFY(writeTestFile(m_temp.filePath("update"), built));
        entry.downloadSha512 = Sha512::hashHex(newProgram());
    } else {
        entry.fileName = QStringLiteral("update._lzma2_");
        entry.targetName = QStringLiteral("update");
        entry.sha512 = Sha512::hashHex(newProgram());
        entry.size = quint64(newProgram().size());
        if (kind == QLatin1String("container")) {
            QVERIFY(writeTestFile(m_temp.filePath(entry.fileName), packedContainer(built)));
        } else {
            entry.patchName = QStringLiteral("update.0123456789abcdef_patch_");
            // The patch turns oldProgram into the built bytes and is applied to the installed
            // copy, which the "not installed" row leaves out so patching fails.
            QVERIFY(writeTestFile(m_temp.filePath(entry.patchName), ensemblePatch(oldProgram(), built)));
            if (flaw != QLatin1String("not installed"))
                QVERIFY(writeTestFile(m_install.filePath("update"), oldProgram()));
        }
    }
    // A file the plan compiler copied, unchanged since the release before.
    const QMap<QString, QString> installedBefore = treeSnapshot(m_install.path());

    run({entry});
    const bool ok = flaw.isEmpty();
    QCOMPARE(m_state, ok ? TaskSpecification::Finished : TaskSpecification::Failed);
    if (ok) {
        QCOMPARE(readTestFile(m_temp.filePath("update")), newProgram());
        // Runnable by all, changed by none but its owner; the session directory is private.
        QCOMPARE(modeOf(m_temp.filePath("update")), 0755);
    } else {
        QVERIFY2(m_messages.contains(failureText.arg(m_temp.path())), qPrintable(m_messages.join('|')));
        // Nothing unchecked is left where the window would start it, or is made runnable.
        QVERIFY(kind == QLatin1String("plain") || !QFile::exists(m_temp.filePath("update")));
        const int mode = modeOf(m_temp.filePath("update"));
        QVERIFY(mode < 0 || !(mode & 0111));
    }
    // The installation is never touched in the first phase.
    QCOMPARE(treeSnapshot(m_install.path()), installedBefore);
    // The second phase's record is written in either case: the window only starts it on success.
    const QSettings record(m_temp.filePath("update.ini"), QSettings::IniFormat);
    QCOMPARE(record.value("current/version").toInt(), kVersion);
    QCOMPARE(record.value("current/dir").toString(), m_temp.path());
    QCOMPARE(record.value("current/mv3dir").toString(), m_install.path());
    QCOMPARE(record.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
}

// Only files named update_*.qm are copied: qt_de.qm stays behind, and the update_fr.qm already in
// the session folder keeps its content.
void TestUpdateSelfUnzip::translationsAreCopiedButNotOverwritten()
{
    const QString source = UpdateSelfUnzipTaskSpecification::translationsSourceDir();
    QVERIFY(QDir().mkpath(source));
    QVERIFY(writeTestFile(source + "/update_de.qm", "de"));
    QVERIFY(writeTestFile(source + "/update_fr.qm", "fr"));
    QVERIFY(writeTestFile(source + "/qt_de.qm", "qt"));
    QVERIFY(QDir().mkpath(m_temp.filePath("translations")));
    QVERIFY(writeTestFile(m_temp.filePath("translations/update_fr.qm"), "kept"));

    run({});
    QCOMPARE(m_state, TaskSpecification::Finished);
    QCOMPARE(readTestFile(m_temp.filePath("translations/update_de.qm")), QByteArray("de"));
    QCOMPARE(readTestFile(m_temp.filePath("translations/update_fr.qm")), QByteArray("kept"));
    QVERIFY(!QFile::exists(m_temp.filePath("translations/qt_de.qm")));

    // Without any, the folder is still made.
    QDir(source).removeRecursively();
    QDir(m_temp.filePath("translations")).removeRecursively();
    run({});
    QCOMPARE(m_state, TaskSpecification::Finished);
    QCOMPARE(QDir(m_temp.filePath("translations")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// Removing the record written by init must make the step fail with exactly this one error text.
void TestUpdateSelfUnzip::withoutSessionRecordTheStepFails()
{
    UpdateIniData::removeRecord();
    run({});
    QCOMPARE(m_state, TaskSpecification::Failed);
    QCOMPARE(m_errors, QStringList{QStringLiteral("Failed to write temp update.ini. The updater does not seem to have "
                                                  "the required write permissions.")});
}

QTEST_GUILESS_MAIN(TestUpdateSelfUnzip)
#include "tst_updateselfunzip.moc"
