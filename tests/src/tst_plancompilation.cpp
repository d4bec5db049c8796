// Tests plan compilation: product ini lines against real installations, in both modes.
#include "configuration.h"
#include "filehashcache.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "productini.h"
#include "sha512.h"
#include "spytexts.h"
#include "testfiles.h"
#include "updateplan.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Named contents. Inis refer to them as {name} (digest), {NAME} (digest in upper case) and
// {name:size}; plans are described with the names again.
const QHash<QString, QByteArray> &blobs()
{
    static const QHash<QString, QByteArray> b = {
        {"old", testPattern(3000, 1)},    {"old2", testPattern(2900, 2)},  {"new", testPattern(3100, 3)},
        {"packed", testPattern(1200, 4)}, {"patch1", testPattern(400, 5)}, {"patch2", testPattern(410, 6)},
        {"other", testPattern(700, 7)},   {"cmd", "#!/bin/sh\nexit 0\n"},
    };
    return b;
}

QString digestOf(const QString &name)
{
    return Sha512::hashHex(blobs().value(name));
}

QString expand(QString text)
{
    static const QRegularExpression ref(QStringLiteral("\\{(\\w+)(:size)?\\}"));
    QRegularExpressionMatch m;
    while ((m = ref.match(text)).hasMatch()) {
        const QString name = m.captured(1).toLower();
        QString value = m.captured(2).isEmpty() ? digestOf(name) : QString::number(blobs().value(name).size());
        if (m.captured(2).isEmpty() && m.captured(1) != name)
            value = value.toUpper();
        text.replace(m.capturedStart(), m.capturedLength(), value);
    }
    return text;
}

QString nameOf(const QString &digest)
{
    for (auto it = blobs().begin(); it != blobs().end(); ++it) {
        if (Sha512::hashHex(it.value()).compare(digest, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return digest.isEmpty() ? QStringLiteral("-") : digest;
}

QStringList describe(const UpdatePlan &plan, const QString &installDir)
{
    QStringList out;
    for (const DownloadEntry &d : plan.downloads)
        out << QStringLiteral("D %1/%2=%3:%4").arg(d.section, d.fileName, nameOf(d.sha512)).arg(d.size);
    for (const ReplaceEntry &r : plan.replacements) {
        QString s = QStringLiteral("R %1/%2").arg(r.section, r.fileName);
        if (r.hasTargetName())
            s += QStringLiteral(" >%1=%2:%3").arg(r.targetName, nameOf(r.sha512)).arg(r.size);
        if (r.isPatch())
            s += QStringLiteral(" patch=") + r.patchName;
        out << s;
    }
    for (const DeleteEntry &e : plan.deletions)
        out << QStringLiteral("X ") + e.path + (e.recursive ? QStringLiteral(" recursive") : QString());
    for (const auto *list : {&plan.preInstallCommands, &plan.postInstallCommands}) {
        for (const InstallCommand &c : *list) {
            QStringList args = c.arguments;
            args.replaceInStrings(installDir, QStringLiteral("<install>"));
            out << QStringLiteral("%1 %2 [%3] %4")
                       .arg(list == &plan.preInstallCommands ? "PRE" : "POST", c.command, args.join(QLatin1Char(' ')),
                            c.required ? "required" : "optional");
        }
    }
    return out;
}

// "rel=blob" writes a file, "rel/" makes a folder, "rel->OUT" links to a folder outside the
// installation, "rel->rel2" links inside.
void populate(const QString &root, const QStringList &entries, const QString &outside)
{
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(root + QLatin1Char('/') + entry));
            continue;
        }
        const int link = entry.indexOf(QStringLiteral("->"));
        if (link > 0) {
            const QString target = entry.mid(link + 2);
            QVERIFY(QFile::link(target == QLatin1String("OUT") ? outside : root + QLatin1Char('/') + target,
                                root + QLatin1Char('/') + entry.left(link)));
            continue;
        }
        const int eq = entry.indexOf(QLatin1Char('='));
        const QString path = root + QLatin1Char('/') + entry.left(eq);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(writeTestFile(path, blobs().value(entry.mid(eq + 1), entry.mid(eq + 1).toUtf8())));
    }
}

struct Compilation {
    bool ok = false;
    UpdatePlan plan;
    QStringList messages;
    QList<qreal> progress;
};

Compilation compile(Configuration &config)
{
    Compilation c;
    MakeDownloadReplaceListFunc func(&config, &c.plan);
    QSignalSpy messages(&func, &ASyncFunc::message);
    QSignalSpy progress(&func, &ASyncFunc::progress);
    c.ok = func.run();
    c.messages = spyTexts(messages);
    for (const QList<QVariant> &args : qAsConst(progress))
        c.progress << args.at(0).toReal();
    return c;
}

} // namespace

class TestPlanCompilation : public QObject
{
    Q_OBJECT
private slots:
    void planCases_data();
    void planCases();
    void updaterModeCopiesAreVerifiedWrites();
    void progressCountsFileAndDeleteLinesOnly();
    void taskHandsPlanOverOnlyOnSuccess_data();
    void taskHandsPlanOverOnlyOnSuccess();
    void hashCacheHashesEachFileOnce_data();
    void hashCacheHashesEachFileOnce();

private:
    QTemporaryDir m_outside;
};

void TestPlanCompilation::planCases_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QStringList>("messages");

    const QStringList none;
    const QString invalid = QStringLiteral("Warning: product ini contains invalid line in section %1");

    QTest::newRow("two-field line, file missing")
        << 1 << "[bin]\nf={new}::123\n"
        << none << none << true << QStringList{"D bin/f=new:123", "R bin/f"} << none;
    QTest::newRow("two-field line, up to date, upper-case digest")
        << 1 << "[bin]\nf={NEW}::3100\n"
        << QStringList{"f=new"} << none << true << none << none;
    QTest::newRow("two-field line, installed differs")
        << 1 << "[bin]\nsub/f={new}::3100\n"
        << QStringList{"sub/f=old"} << none << true << QStringList{"D bin/sub/f=new:3100", "R bin/sub/f"} << none;
    QTest::newRow("non-numeric size reads as 0")
        << 1 << "[bin]\nf={new}::12x\n"
        << none << none << true << QStringList{"D bin/f=new:0", "R bin/f"} << none;
    QTest::newRow("five-field line, target missing")
        << 1 << "[data]\nf.lz={packed}::{packed:size}::{new}::{new:size}::lib/f\n"
        << none << none << true << QStringList{"D data/f.lz=packed:1200", "R data/f.lz >lib/f=new:3100"} << none;
    QTest::newRow("five-field line, up to date although a patch exists")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\np1_patch_={patch1}::400::{old}::3000::lib/f\n"
        << QStringList{"lib/f=new"} << none << true << none << none;
    QTest::newRow("patch chosen by the installed content, last key tried first")
        << 1
        << "[data]\nf.lz={packed}::1::{new}::2::lib/f\n"
           "a_patch_={patch1}::400::{old}::3000::lib/f\nb_patch_={patch2}::410::{old2}::2900::lib/f\n"
        << QStringList{"lib/f=old"} << none << true
        << QStringList{"D data/a_patch_=patch1:400", "R data/f.lz >lib/f=new:2 patch=a_patch_"} << none;
    QTest::newRow("patch for other content is ignored")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\na_patch_={patch1}::400::{old2}::2900::lib/f\n"
        << QStringList{"lib/f=old"} << none << true << QStringList{"D data/f.lz=packed:1", "R data/f.lz >lib/f=new:2"}
        << none;
    QTest::newRow("five-field line with empty target is installed under its key")
        << 1 << "[data]\nf={packed}::1::{new}::2::\n"
        << QStringList{"f=old"} << none << true << QStringList{"D data/f=packed:1", "R data/f"} << none;
    QTest::newRow("intact earlier download is reused, replacement still planned")
        << 1 << "[bin]\nf={new}::3100\ng={new}::3100\n"
        << QStringList{"f=old"} << QStringList{"f=new", "g=old"} << true
        << QStringList{"D bin/g=new:3100", "R bin/f", "R bin/g"} << none;
    QTest::newRow("invalid file lines are reported and skipped")
        << 1 << "[bin]\na={new}::1::2\nb={new}::1,2\nc={new}::3100\nd={new}::1::2::3::4::5\n"
        << none << none << true << QStringList{"D bin/c=new:3100", "R bin/c"}
        << QStringList{invalid.arg("bin"), invalid.arg("bin"), invalid.arg("bin")};
    QTest::newRow("delete codes") << 1 << "[delete]\ndir=2\nplain=12\nkeep=11\nten=10\nword=abc\nmissing=1\n"
                                  << QStringList{"dir/", "dir/x=old", "plain=old", "keep=old", "ten=old", "word=old"}
                                  << none << true << QStringList{"X dir recursive", "X plain", "X word"} << none;
    QTest::newRow("install commands for this platform")
        << 1
        << "[bin]\nrun.sh={cmd}::17\n[preinstall]\nrun.sh=Linux64::win32, --x::__MV3_DIR__\n"
           "[postinstall]\nrun.sh=\"linux64::LINUX64\", a, optional\nwin.exe=win32::mac\n"
        << none << none << true
        << QStringList{"D bin/run.sh=cmd:17", "R bin/run.sh", "PRE run.sh [--x <install>] required",
                       "POST run.sh [a] optional", "POST run.sh [a] optional"}
        << none;
    QTest::newRow("section names differing in case are file sections")
        << 1 << "[Delete]\nf={new}::3100\n"
        << none << none << true << QStringList{"D Delete/f=new:3100", "R Delete/f"} << none;
    QTest::newRow("malformed patch line in a later section fails everything")
        << 1 << "[a]\nf={new}::3100\n[delete]\nx_patch_=1::2::3::4\n"
        << none << none << false << none << QStringList{invalid.arg("delete")};
    QTest::newRow("empty product ini") << 1 << "" << none << none << false << none
                                       << QStringList{"No files in product ini"};
    QTest::newRow("garbage bytes") << 1
                                   << QString::fromLatin1("\x7f\x01\xfe\xffgarbage line\n]][[\n=value\n;\n\x00\x00[\n")
                                   << none << none << false << none << QStringList{"No files in product ini"};
    QTest::newRow("keys outside sections are ignored")
        << 1 << "f={new}::3100\n"
        << none << none << false << none << QStringList{"No files in product ini"};

    // Names from the product ini never lead outside the installation or the temporary directory.
    QTest::newRow("unsafe file lines are reported and skipped")
        << 1
        << "[bin]\n..%2Fx={new}::1\nback%5Cslash={new}::1\n"
           "a={packed}::1::{new}::2::/etc/passwd\nb={packed}::1::{new}::2::lib/../../x\nc/./d={new}::1\n"
           "ok={new}::1\n"
        << none << none << true << QStringList{"D bin/ok=new:1", "R bin/ok"}
        << QStringList{invalid.arg("bin"), invalid.arg("bin"), invalid.arg("bin"), invalid.arg("bin"),
                       invalid.arg("bin")};
    QTest::newRow("unsafe section name") << 1 << "[..]\nf={new}::1\n"
                                         << none << none << true << none << QStringList{invalid.arg("..")};
    QTest::newRow("unsafe delete line") << 1 << "[delete]\n..=2\nout/x=1\n"
                                        << QStringList{"out->OUT"} << none << true << none
                                        << QStringList{invalid.arg("delete"), invalid.arg("delete")};
    QTest::newRow("unsafe patch key fails") << 1 << "[bin]\n..%2Fp_patch_={patch1}::1::{old}::2::f\n"
                                            << none << none << false << none << QStringList{invalid.arg("bin")};
    QTest::newRow("unsafe patch target fails") << 1 << "[bin]\np_patch_={patch1}::1::{old}::2::../f\n"
                                               << none << none << false << none << QStringList{invalid.arg("bin")};
    QTest::newRow("unsafe install command fails")
        << 1 << "[preinstall]\n..%2Frun=linux64\n"
        << none << none << false << none << QStringList{invalid.arg("preinstall")};
    QTest::newRow("parent folder linking outside is skipped, inside is fine")
        << 1 << "[bin]\nout/f={new}::1\nin/f={new}::1\n"
        << QStringList{"out->OUT", "real/", "in->real"} << none << true << QStringList{"D bin/in/f=new:1", "R bin/in/f"}
        << QStringList{invalid.arg("bin")};
    QTest::newRow("link as last component is planned like a file")
        << 1 << "[bin]\nf={new}::1\n"
        << QStringList{"g=old", "f->g"} << none << true << QStringList{"D bin/f=new:1", "R bin/f"} << none;

    // Two lines that land on one path.
    QTest::newRow("same file in two sections is planned once")
        << 1 << "[a]\nf={new}::3100\n[b]\nf={new}::3100\n"
        << none << none << true << QStringList{"D a/f=new:3100", "R a/f"} << none;
    QTest::newRow("different files for one installed path fail")
        << 1 << "[a]\nf={new}::3100\n[b]\nf={old}::3000\n"
        << none << none << false << none << QStringList{"Product ini describes two different files for f"};
    QTest::newRow("different downloads for one temporary path fail")
        << 1 << "[a]\nf.lz={packed}::1::{new}::2::x\n[b]\nf.lz={other}::1::{old}::2::y\n"
        << none << none << false << none << QStringList{"Product ini describes two different files for f.lz"};
    QTest::newRow("one patch file for two targets is fetched once")
        << 1
        << "[a]\nx.lz={packed}::1::{new}::2::x\np_patch_={patch1}::400::{old}::3000::x\n"
           "[b]\ny.lz={other}::1::{new}::2::y\np_patch_={patch1}::400::{old}::3000::y\n"
        << QStringList{"x=old", "y=old"} << none << true
        << QStringList{"D a/p_patch_=patch1:400", "R a/x.lz >x=new:2 patch=p_patch_",
                       "R b/y.lz >y=new:2 patch=p_patch_"}
        << none;
    QTest::newRow("two patch files under one name fail")
        << 1
        << "[a]\nx.lz={packed}::1::{new}::2::x\np_patch_={patch1}::400::{old}::3000::x\n"
           "[b]\ny.lz={other}::1::{new}::2::y\np_patch_={patch2}::410::{old}::3000::y\n"
        << QStringList{"x=old", "y=old"} << none << false << none
        << QStringList{"Product ini describes two different files for p_patch_"};

    // The files of install commands are in the temporary directory after compilation.
    QTest::newRow("up-to-date command file is copied in client mode")
        << 1 << "[bin]\nrun.sh={cmd}::17\n[preinstall]\nrun.sh=linux64\n"
        << QStringList{"run.sh=cmd"} << none << true << QStringList{"PRE run.sh [] required"} << none;
    QTest::newRow("command file is fetched whole, not patched")
        << 1
        << "[bin]\nrun.lz={packed}::1::{cmd}::17::run.sh\np_patch_={patch1}::400::{old}::3000::run.sh\n"
           "[preinstall]\nrun.lz=linux64\n"
        << QStringList{"run.sh=old"} << none << true
        << QStringList{"D bin/run.lz=packed:1", "R bin/run.lz >run.sh=cmd:17", "PRE run.lz [] required"} << none;

    QTest::newRow("updater mode copies up-to-date files")
        << 0 << "[bin]\nsub/f={new}::3100\ng={new}::3100\n"
        << QStringList{"sub/f=new"} << none << true << QStringList{"D bin/g=new:3100", "R bin/g"} << none;
    QTest::newRow("updater mode: copy and download on one temporary path fail")
        << 0 << "[a]\nk={old}::3000\n[b]\nk={packed}::1::{new}::2::t\n"
        << QStringList{"k=old"} << none << false << none
        << QStringList{"Product ini describes two different files for k"};
}

void TestPlanCompilation::planCases()
{
    QFETCH(int, clientUpdate);
    QFETCH(QString, ini);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, temp);
    QFETCH(bool, ok);
    QFETCH(QStringList, plan);
    QFETCH(QStringList, messages);

    QTemporaryDir install, tempDir;
    populate(install.path(), installed, m_outside.path());
    populate(tempDir.path(), temp, m_outside.path());
    QVERIFY(writeTestFile(tempDir.filePath(ProductIni::fileName(clientUpdate)), expand(ini).toUtf8()));
    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();

    const Compilation c = compile(config);
    QCOMPARE(c.messages.value(0),
             QStringLiteral("Compiling download and replace list for ") + (clientUpdate ? "client" : "updater"));
    QVERIFY2(c.messages.mid(1) == messages, qPrintable(c.messages.join(QLatin1Char('|'))));
    QCOMPARE(c.ok, ok);
    // A failed run hands nothing over (see taskHandsPlanOverOnlyOnSuccess), so only a success is compared.
    if (ok)
        QCOMPARE(describe(c.plan, install.path()), plan);
    // Every command can be started from the temporary directory once the downloads are done.
    for (const InstallCommand &command : c.plan.preInstallCommands + c.plan.postInstallCommands) {
        const bool planned = std::any_of(c.plan.downloads.begin(), c.plan.downloads.end(),
                                         [&](const DownloadEntry &d) { return d.fileName == command.command; });
        QVERIFY2(planned || QFileInfo(tempDir.filePath(command.command)).isFile(), qPrintable(command.command));
    }
    // Nothing was written outside the two directories.
    QCOMPARE(QDir(m_outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestPlanCompilation::updaterModeCopiesAreVerifiedWrites()
{
    QTemporaryDir install, tempDir;
    populate(install.path(), {"sub/lib.so=new", "update=cmd"}, m_outside.path());
    QFile(install.filePath("update")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A partial copy left by a killed run is replaced, not kept.
    populate(tempDir.path(), {"sub/lib.so=old"}, m_outside.path());
    QVERIFY(writeTestFile(tempDir.filePath("update_linux_amd64.ini"),
                          expand("[bin]\nsub/lib.so={new}::3100\nupdate={cmd}::17\n").toUtf8()));
    Configuration config;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    Compilation c = compile(config);
    QVERIFY(c.ok);
    QCOMPARE(readTestFile(tempDir.filePath("sub/lib.so")), blobs().value("new"));
    QCOMPARE(readTestFile(tempDir.filePath("update")), blobs().value("cmd"));
    // Programs are executable for everyone and writable only by the owner.
    QCOMPARE(QFileInfo(tempDir.filePath("update")).permissions() & 0x7777, QFileDevice::Permissions(0x7755));

    // A copy that cannot be written fails the compilation.
    QVERIFY(QFile::remove(tempDir.filePath("sub/lib.so")));
    QVERIFY(QDir().mkpath(tempDir.filePath("sub/lib.so/blocker")));
    c = compile(config);
    QVERIFY(!c.ok);
    QCOMPARE(c.messages.last(), QStringLiteral("Could not copy '%1' to '%2'")
                                    .arg(install.filePath("sub/lib.so"), tempDir.filePath("sub/lib.so")));
}

void TestPlanCompilation::progressCountsFileAndDeleteLinesOnly()
{
    QTemporaryDir install, tempDir;
    QVERIFY(writeTestFile(tempDir.filePath("mv3_client_linux_amd64.ini"),
                          expand("[bin]\na={new}::1\np_patch_={patch1}::1::{old}::2::x\n[delete]\nz=1\n"
                                 "[preinstall]\nc=win32\n")
                              .toUtf8()));
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    const Compilation c = compile(config);
    QVERIFY(c.ok);
    QCOMPARE(c.progress, (QList<qreal>{0.25, 0.5}));
}

void TestPlanCompilation::taskHandsPlanOverOnlyOnSuccess_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("ok");
    QTest::newRow("compiled") << "[bin]\nf={new}::3100\n" << true;
    QTest::newRow("failed after compiling a section") << "[a]\nf={new}::3100\n[b]\np_patch_=1\n" << false;
}

void TestPlanCompilation::taskHandsPlanOverOnlyOnSuccess()
{
    QFETCH(QString, ini);
    QFETCH(bool, ok);
    QTemporaryDir install, tempDir;
    QVERIFY(writeTestFile(tempDir.filePath("mv3_client_linux_amd64.ini"), expand(ini).toUtf8()));
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    UpdatePlan plan;
    MakeDownloadReplaceListTaskSpecification task(&config, &plan, nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);
    QCOMPARE(task.state, ok ? TaskSpecification::Finished : TaskSpecification::Failed);
    QCOMPARE(plan.downloads.size(), ok ? 1 : 0);
    QCOMPARE(plan.replacements.size(), ok ? 1 : 0);
}

void TestPlanCompilation::hashCacheHashesEachFileOnce_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one worker") << 1;
    QTest::newRow("four workers") << 4;
}

void TestPlanCompilation::hashCacheHashesEachFileOnce()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 40; ++i) {
        paths << dir.filePath(QString::number(i));
        QVERIFY(writeTestFile(paths.last(), testPattern(20000 + i, i)));
    }
    paths << dir.filePath("missing");
    FileHashCache cache(threads);
    cache.prefetch(paths + paths);
    // Asked in reverse, twice: the caller takes what no worker has started.
    for (int round = 0; round < 2; ++round) {
        for (int i = paths.size() - 1; i >= 0; --i) {
            QString hex;
            const bool ok = cache.digest(paths.at(i), hex);
            QCOMPARE(ok, i < 40);
            if (ok)
                QCOMPARE(hex, Sha512::hashHex(testPattern(20000 + i, i)));
        }
    }
    QCOMPARE(cache.filesHashed(), paths.size());
}

QTEST_GUILESS_MAIN(TestPlanCompilation)
#include "tst_plancompilation.moc"
