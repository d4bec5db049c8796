// Tests plan compilation: product ini lines against real installations, in both modes.
#include "configuration.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filehashcache.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "productini.h"
#include "sha512.h"
#include "spytexts.h"
#include "taskrun.h"
#include "testfiles.h"
#include "updateplan.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <unistd.h>

namespace {

// Named contents. Inis refer to them as {name} (digest), {NAME} (digest in upper case) and
// {name:size}; plans are described with the names again.
const QHash<QString, QByteArray> &blobs()
{
    // Built once on the first call and kept for the whole run, so every helper and case sees the
    // same bytes. The cases rely on each content's length matching the sizes their ini lines
    // write: {packed:size} must become 1200 and {new:size} 3100, as the expected plan rows show.
    // The eight contents must all differ, or nameOf could report the wrong name for a digest.
    static const QHash<QString, QByteArray> b = {
        {"old", testPattern(3000, 1)},    {"old2", testPattern(2900, 2)},  {"new", testPattern(3100, 3)},
        {"packed", testPattern(1200, 4)}, {"patch1", testPattern(400, 5)}, {"patch2", testPattern(410, 6)},
        {"other", testPattern(700, 7)},   {"cmd", "#!/bin/sh\nexit 0\n"},
    };
    return b;
}

// A name that is not in the table looks up an empty byte array, so a misspelt name still yields a
// digest here instead of failing.
QString digestOf(const QString &name)
{
    return Sha512::hashHex(blobs().value(name));
}

// Placeholders are replaced one at a time, and each pass searches again from the start of the
// already changed text. The loop ends because every replacement is hex digits or a decimal number,
// and neither contains braces. Example: in "f={NEW}::3100" the match is "{NEW}", the name becomes
// "new", group 2 is empty, so the digest of new goes in upper case; "{new:size}" becomes "3100".
QString expand(QString text)
{
    // Group 1 is the name, made of word characters; group 2 is present only for the ":size"
    // suffix. The object is function-static, so the pattern is compiled only once.
    static const QRegularExpression ref(QStringLiteral("\\{(\\w+)(:size)?\\}"));
    QRegularExpressionMatch m;
    while ((m = ref.match(text)).hasMatch()) {
        const QString name = m.captured(1).toLower();
        // A size placeholder becomes the byte count of the content; any other placeholder becomes
        // its hex digest.
        QString value = m.captured(2).isEmpty() ? digestOf(name) : QString::number(blobs().value(name).size());
        // Upper case is chosen whenever the written name differs from its lower-cased form, so
        // "{New}" is upper-cased just like "{NEW}".
        if (m.captured(2).isEmpty() && m.captured(1) != name)
            value = value.toUpper();
        text.replace(m.capturedStart(), m.capturedLength(), value);
    }
    return text;
}

// Maps a digest back to its content name, so expected plans can say "new" instead of 128 hex
// digits. Each call hashes all eight contents again. The comparison ignores case, so upper-case
// digests from an ini still match.
QString nameOf(const QString &digest)
{
    for (auto it = blobs().begin(); it != blobs().end(); ++it) {
        if (Sha512::hashHex(it.value()).compare(digest, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    // An empty digest prints as "-". A digest of no known content is printed unchanged, so the
    // mismatch shows in the failure output.
    return digest.isEmpty() ? QStringLiteral("-") : digest;
}

// Flattens a plan into one string per entry, so a case can compare it with a plain list. Downloads
// come first, then replacements, deletions, pre-install and post-install commands, each group in
// the plan's own order. Example: a download of new in section bin under f with size 123 reads "D
// bin/f=new:123".
QStringList describe(const UpdatePlan &plan, const QString &installDir)
{
    QStringList out;
    // The three-argument arg() overload takes only strings, so the size goes through a second
    // arg() call that fills the remaining %4.
    for (const DownloadEntry &d : plan.downloads)
        out << QStringLiteral("D %1/%2=%3:%4").arg(d.section, d.fileName, nameOf(d.sha512)).arg(d.size);
    for (const ReplaceEntry &r : plan.replacements) {
        QString s = QStringLiteral("R %1/%2").arg(r.section, r.fileName);
        // Only entries with a target name get the " >target=content:size" part, so a plain
        // two-field line reads just "R bin/f".
        if (r.hasTargetName())
            s += QStringLiteral(" >%1=%2:%3").arg(r.targetName, nameOf(r.sha512)).arg(r.size);
        if (r.isPatch())
            s += QStringLiteral(" patch=") + r.patchName;
        out << s;
    }
    // Recursive deletions are marked so that a folder removal can be told apart from a single-file
    // removal.
    for (const DeleteEntry &e : plan.deletions)
        out << QStringLiteral("X ") + e.path + (e.recursive ? QStringLiteral(" recursive") : QString());
    // Looping over pointers to both command lists lets one body print them all; the pointer
    // comparison below picks PRE or POST.
    for (const auto *list : {&plan.preInstallCommands, &plan.postInstallCommands}) {
        for (const InstallCommand &c : *list) {
            QStringList args = c.arguments;
            // The per-run temporary install path is rewritten as "<install>", so the expected
            // strings stay the same on every run.
            args.replaceInStrings(installDir, QStringLiteral("<install>"));
            out << QStringLiteral("%1 %2 [%3] %4")
                       .arg(list == &plan.preInstallCommands ? "PRE" : "POST", c.command, args.join(QLatin1Char(' ')),
                            c.required ? "required" : "optional");
        }
    }
    return out;
}

// "rel=blob" writes a file, "rel/" makes a folder, "rel->rel2" links inside. Links to folders
// outside the installation: "rel->OUT" (the player's own), "rel->SHARED" (writable by the group),
// "rel->OTHER" (another user's); a further "/name" goes below it.
void populate(const QString &root, const QStringList &entries, const QHash<QString, QString> &outside)
{
    // Entries are handled in list order. A link needs no existing target, so "out->loop" and
    // "loop->out" can build a loop. A failed QVERIFY ends only this helper; the calling test goes
    // on but is marked failed.
    for (const QString &entry : entries) {
        // A trailing slash makes a folder, together with any missing parents.
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(root + QLatin1Char('/') + entry));
            continue;
        }
        const int link = entry.indexOf(QStringLiteral("->"));
        // A link needs text before the arrow, so the index must be above zero.
        if (link > 0) {
            QString target = entry.mid(link + 2);
            // Only the first segment after the arrow is looked up. "SHARED/deep" becomes the
            // shared folder plus "/deep", while "real" becomes root + "/real", an absolute path
            // inside the tree.
            const QString head = target.section(QLatin1Char('/'), 0, 0);
            target = outside.contains(head) ? outside.value(head) + target.mid(head.size())
                                            : root + QLatin1Char('/') + target;
            // QFile::link takes the link's target first and the new link's own path second.
            QVERIFY(QFile::link(target, root + QLatin1Char('/') + entry.left(link)));
            continue;
        }
        const int eq = entry.indexOf(QLatin1Char('='));
        // The path is everything before the first '=', so a value such as a whole ini may contain
        // further '=' signs.
        const QString path = root + QLatin1Char('/') + entry.left(eq);
        // Parent folders are made first, which is how "d.mv3_previous/inner=old" also creates the
        // folder d.mv3_previous.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        // A value that names a content writes those bytes. Any other value is taken as literal
        // text with its placeholders expanded, which is how a complete ini such as updaterIni gets
        // written.
        QVERIFY(writeTestFile(path, blobs().value(entry.mid(eq + 1), expand(entry.mid(eq + 1)).toUtf8())));
    }
}

// Holds everything one compilation run produced. ok is what run() returned, plan is filled through
// the pointer handed to the function, and messages and progress hold what the signals carried, in
// the order they were emitted.
struct Compilation {
    bool ok = false;
    UpdatePlan plan;
    QStringList messages;
    QList<qreal> progress;
};

// Each call builds a fresh function and a fresh result. Compiling twice with one configuration, as
// updaterModeCopiesAreVerifiedWrites does, therefore starts each time from an empty plan.
Compilation compile(Configuration &config)
{
    Compilation c;
    MakeDownloadReplaceListFunc func(&config, &c.plan);
    // The spies are attached before run(), so the signals it emits are recorded.
    QSignalSpy messages(&func, &ASyncFunc::message);
    QSignalSpy progress(&func, &ASyncFunc::progress);
    c.ok = func.run();
    c.messages = spyTexts(messages);
    // Only the first argument of each progress signal is kept, converted to a real.
    for (const QList<QVariant> &args : qAsConst(progress))
        c.progress << args.at(0).toReal();
    return c;
}

} // namespace

// One instance serves every case, so the outside folders and their permissions are set up once in
// initTestCase and shared by all rows.
class TestPlanCompilation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void planCases_data();
    void planCases();
    void updaterModeCopiesAreVerifiedWrites();
    void progressCountsFileAndDeleteLinesOnly();
    void taskHandsPlanOverOnlyOnSuccess_data();
    void taskHandsPlanOverOnlyOnSuccess();
    void hashCacheHashesEachFileOnce_data();
    void hashCacheHashesEachFileOnce();
    void installsThroughTheLinkOfAMovedFolder_data();
    void installsThroughTheLinkOfAMovedFolder();
    void leftoversAreDeletedOnlyBesideInstalledPaths();

private:
    // Lives as long as the test object. After each planCases row, the three folders below it must
    // still be empty.
    QTemporaryDir m_outside;
    // Folders outside the installation that links lead to, by the names populate() knows.
    QHash<QString, QString> m_linkTargets;
    // Set in initTestCase only when handing the OTHER folder to another owner succeeded; rows
    // whose tag mentions another user are skipped while it is false.
    bool m_otherUser = false;
};

void TestPlanCompilation::initTestCase()
{
    // Stops the whole run early if the outside folder could not be made, since every link case
    // depends on it.
    QVERIFY(m_outside.isValid());
    // These cases are about what is planned; plans larger than the disk have their own test.
    qputenv("MV3_TEST_FREE_BYTES", QByteArray::number(std::numeric_limits<quint64>::max()));
    // The three keys match the heads populate() recognises after an arrow: OUT, SHARED and OTHER.
    m_linkTargets.insert(QStringLiteral("OUT"), m_outside.path() + QStringLiteral("/mine"));
    m_linkTargets.insert(QStringLiteral("SHARED"), m_outside.path() + QStringLiteral("/shared"));
    m_linkTargets.insert(QStringLiteral("OTHER"), m_outside.path() + QStringLiteral("/other"));
    for (const QString &dir : qAsConst(m_linkTargets))
        QVERIFY(QDir().mkpath(dir));
    // Qt permission values use one hex digit each for owner, user, group and other. 0x7770 grants
    // read, write and execute to the first three and nothing to other, so the folder is
    // group-writable, as the SHARED cases need.
    QVERIFY(QFile::setPermissions(m_linkTargets.value("SHARED"), QFileDevice::Permissions(0x7770)));
    // Only root can hand a folder to somebody else; the cases that need it are skipped otherwise.
    m_otherUser = ::chown(QFile::encodeName(m_linkTargets.value("OTHER")).constData(), 65534, 65534) == 0;
}

// Each row runs one compilation. clientUpdate is 1 for the client's product ini and 0 for the
// updater's. ini and the installed and temp entries use the syntax of expand() and populate().
// plan is in describe() form and is compared only when ok is true. messages are the texts after
// the opening line, with the install and outside paths replaced.
void TestPlanCompilation::planCases_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QStringList>("messages");

    // Shared empty list for rows that expect no entries, no files or no messages.
    const QStringList none;
    // In both templates, %1 is the key or path as decoded and %2 is the section name.
    const QString invalid = QStringLiteral("Product ini contains invalid line %1 in section %2");
    const QString unsafe = QStringLiteral("Product ini names the unsafe path %1 in section %2");
    // The second argument is the reason, with its paths already turned into <install> or
    // <outside>.
    const QString badLink = QStringLiteral("Will not follow the link <install>/%1: %2");
    const QString clash = QStringLiteral("Product ini path %1 (%2) clashes with %3 (%4) in the %5 directory");
    // A populate entry that writes the updater's product ini into the temporary directory, so the
    // clash rows have the updater's program path to compare against.
    const QString updaterIni =
        QStringLiteral("update_linux_amd64.ini=[update]\nupdate.lz={packed}::1::{cmd}::17::update\n"
                       "p_patch_={patch1}::400::{old}::3000::update\n");

    // The download takes its size from the ini, 123, not from the length of new; the missing file
    // still gets a replacement.
    QTest::newRow("two-field line, file missing")
        << 1 << "[bin]\nf={new}::123\n"
        << none << none << true << QStringList{"D bin/f=new:123", "R bin/f"} << none;
    // {NEW} writes the digest in upper case, and the empty plan shows the installed copy still
    // counts as current.
    QTest::newRow("two-field line, up to date, upper-case digest")
        << 1 << "[bin]\nf={NEW}::3100\n"
        << QStringList{"f=new"} << none << true << none << none;
    QTest::newRow("two-field line, installed differs")
        << 1 << "[bin]\nsub/f={new}::3100\n"
        << QStringList{"sub/f=old"} << none << true << QStringList{"D bin/sub/f=new:3100", "R bin/sub/f"} << none;
    // A signed line that cannot be planned stops the update before anything changes.
    QTest::newRow("size with a letter") << 1 << "[bin]\nf={new}::12x\n"
                                        << none << none << false << none << QStringList{invalid.arg("f", "bin")};
    // Empty, negative, hex and letter-bearing sizes are all refused with the same message naming
    // the key and section.
    QTest::newRow("size empty") << 1 << "[bin]\nf={new}::\n"
                                << none << none << false << none << QStringList{invalid.arg("f", "bin")};
    QTest::newRow("size negative") << 1 << "[bin]\nf={new}::-1\n"
                                   << none << none << false << none << QStringList{invalid.arg("f", "bin")};
    QTest::newRow("size in hex") << 1 << "[bin]\nf={new}::0x10\n"
                                 << none << none << false << none << QStringList{invalid.arg("f", "bin")};
    // 9223372036854775808 is one more than the largest qint64; the next row's 9223372036854775807
    // is accepted and printed unchanged.
    QTest::newRow("size beyond a signed 64-bit count")
        << 1 << "[bin]\nf={new}::9223372036854775808\n"
        << none << none << false << none << QStringList{invalid.arg("f", "bin")};
    QTest::newRow("largest size a download can count")
        << 1 << "[bin]\nf={new}::9223372036854775807\n"
        << none << none << true << QStringList{"D bin/f=new:9223372036854775807", "R bin/f"} << none;
    QTest::newRow("empty plain file") << 1 << "[bin]\nf={new}::0\n"
                                      << none << none << true << QStringList{"D bin/f=new:0", "R bin/f"} << none;
    // A packed download must announce at least one byte, yet the next row shows that its unpacked
    // result may have zero.
    QTest::newRow("packed download of 0 bytes")
        << 1 << "[data]\nf.lz={packed}::0::{new}::{new:size}::lib/f\n"
        << none << none << false << none << QStringList{invalid.arg("f.lz", "data")};
    QTest::newRow("packed download of an empty file")
        << 1 << "[data]\nf.lz={packed}::1200::{new}::0::lib/f\n"
        << none << none << true << QStringList{"D data/f.lz=packed:1200", "R data/f.lz >lib/f=new:0"} << none;
    QTest::newRow("installed size with a letter")
        << 1 << "[data]\nf.lz={packed}::1200::{new}::3k::lib/f\n"
        << none << none << false << none << QStringList{invalid.arg("f.lz", "data")};
    // A patch announcing zero bytes fails the run, even though the installed content matches the
    // patch's source.
    QTest::newRow("patch of 0 bytes")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\np_patch_={patch1}::0::{old}::3000::lib/f\n"
        << QStringList{"lib/f=old"} << none << false << none << QStringList{invalid.arg("p_patch_", "data")};
    QTest::newRow("patch size with a letter")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\np_patch_={patch1}::4o0::{old}::3000::lib/f\n"
        << QStringList{"lib/f=old"} << none << false << none << QStringList{invalid.arg("p_patch_", "data")};
    QTest::newRow("patch source size with a letter")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\np_patch_={patch1}::400::{old}::x::lib/f\n"
        << QStringList{"lib/f=old"} << none << false << none << QStringList{invalid.arg("p_patch_", "data")};
    QTest::newRow("five-field line, target missing")
        << 1 << "[data]\nf.lz={packed}::{packed:size}::{new}::{new:size}::lib/f\n"
        << none << none << true << QStringList{"D data/f.lz=packed:1200", "R data/f.lz >lib/f=new:3100"} << none;
    // With lib/f already new, neither the packed file nor the patch for old is downloaded.
    QTest::newRow("five-field line, up to date although a patch exists")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\np1_patch_={patch1}::400::{old}::3000::lib/f\n"
        << QStringList{"lib/f=new"} << none << true << none << none;
    // The installed old matches only a_patch_, because b_patch_ starts from old2. So the patch is
    // downloaded instead of f.lz, and the replacement keeps its target size 2 from the f.lz line.
    QTest::newRow("patch chosen by the installed content, last key tried first")
        << 1
        << "[data]\nf.lz={packed}::1::{new}::2::lib/f\n"
           "a_patch_={patch1}::400::{old}::3000::lib/f\nb_patch_={patch2}::410::{old2}::2900::lib/f\n"
        << QStringList{"lib/f=old"} << none << true
        << QStringList{"D data/a_patch_=patch1:400", "R data/f.lz >lib/f=new:2 patch=a_patch_"} << none;
    // a_patch_ starts from old2, not from the installed old, so the whole packed file is
    // downloaded.
    QTest::newRow("patch for other content is ignored")
        << 1 << "[data]\nf.lz={packed}::1::{new}::2::lib/f\na_patch_={patch1}::400::{old2}::2900::lib/f\n"
        << QStringList{"lib/f=old"} << none << true << QStringList{"D data/f.lz=packed:1", "R data/f.lz >lib/f=new:2"}
        << none;
    // With an empty fifth field the entry has no target name, and describe() prints only "R
    // data/f".
    QTest::newRow("five-field line with empty target is installed under its key")
        << 1 << "[data]\nf={packed}::1::{new}::2::\n"
        << QStringList{"f=old"} << none << true << QStringList{"D data/f=packed:1", "R data/f"} << none;
    // The temporary directory already holds a correct f, so only g, whose temporary copy is old,
    // is downloaded; both are still replaced.
    QTest::newRow("intact earlier download is reused, replacement still planned")
        << 1 << "[bin]\nf={new}::3100\ng={new}::3100\n"
        << QStringList{"f=old"} << QStringList{"f=new", "g=old"} << true
        << QStringList{"D bin/g=new:3100", "R bin/f", "R bin/g"} << none;
    // The later valid line c does not rescue the run; the first bad line decides the message.
    QTest::newRow("three fields") << 1 << "[bin]\na={new}::1::2\nc={new}::3100\n"
                                  << none << none << false << none << QStringList{invalid.arg("a", "bin")};
    QTest::newRow("a comma makes a list") << 1 << "[bin]\nb={new}::1,2\nc={new}::3100\n"
                                          << none << none << false << none << QStringList{invalid.arg("b", "bin")};
    QTest::newRow("six fields") << 1 << "[bin]\nc={new}::3100\nd={new}::1::2::3::4::5\n"
                                << none << none << false << none << QStringList{invalid.arg("d", "bin")};
    // Expected: dir=2 gives a recursive delete, plain=12 and word=abc give plain deletes, while
    // keep=11, ten=10 and the missing path give nothing.
    QTest::newRow("delete codes") << 1 << "[delete]\ndir=2\nplain=12\nkeep=11\nten=10\nword=abc\nmissing=1\n"
                                  << QStringList{"dir/", "dir/x=old", "plain=old", "keep=old", "ten=old", "word=old"}
                                  << none << true << QStringList{"X dir recursive", "X plain", "X word"} << none;
    // Platform names match regardless of case. Linux64 and LINUX64 both match, the post line
    // naming the platform twice is expected twice, and win.exe names neither, so it is left out.
    // __MV3_DIR__ becomes the install path, and "optional" marks the post command optional.
    QTest::newRow("install commands for this platform")
        << 1
        << "[bin]\nrun.sh={cmd}::17\n[preinstall]\nrun.sh=Linux64::win32, --x::__MV3_DIR__\n"
           "[postinstall]\nrun.sh=\"linux64::LINUX64\", a, optional\nwin.exe=win32::mac\n"
        << none << none << true
        << QStringList{"D bin/run.sh=cmd:17", "R bin/run.sh", "PRE run.sh [--x <install>] required",
                       "POST run.sh [a] optional", "POST run.sh [a] optional"}
        << none;
    // Only the exact lower-case name marks the delete section, so [Delete] is compiled as an
    // ordinary file section.
    QTest::newRow("section names differing in case are file sections")
        << 1 << "[Delete]\nf={new}::3100\n"
        << none << none << true << QStringList{"D Delete/f=new:3100", "R Delete/f"} << none;
    // The failure discards the plan already built for section a.
    QTest::newRow("malformed patch line in a later section fails everything")
        << 1 << "[a]\nf={new}::3100\n[delete]\nx_patch_=1::2::3::4\n"
        << none << none << false << none << QStringList{invalid.arg("x_patch_", "delete")};
    // An empty ini, unreadable bytes and keys before any section all end with the same message,
    // since none of them yields a file line.
    QTest::newRow("empty product ini") << 1 << "" << none << none << false << none
                                       << QStringList{"No files in product ini"};
    QTest::newRow("garbage bytes") << 1
                                   << QString::fromLatin1("\x7f\x01\xfe\xffgarbage line\n]][[\n=value\n;\n\x00\x00[\n")
                                   << none << none << false << none << QStringList{"No files in product ini"};
    QTest::newRow("keys outside sections are ignored")
        << 1 << "f={new}::3100\n"
        << none << none << false << none << QStringList{"No files in product ini"};

    // Names from the product ini never lead outside the installation or the temporary directory.
    QTest::newRow("key leading up") << 1 << "[bin]\n..%2Fx={new}::1\nok={new}::1\n"
                                    << none << none << false << none << QStringList{unsafe.arg("../x", "bin")};
    // Keys are percent-decoded before the check: %2F in the row above gives '/', and %5C here
    // gives a backslash, which is refused like "..".
    QTest::newRow("key with a backslash")
        << 1 << "[bin]\nback%5Cslash={new}::1\n"
        << none << none << false << none << QStringList{unsafe.arg("back\\slash", "bin")};
    // Targets are checked as well as keys, whether they are absolute or climb out with "..".
    QTest::newRow("absolute target") << 1 << "[bin]\na={packed}::1::{new}::2::/etc/passwd\n"
                                     << none << none << false << none << QStringList{unsafe.arg("/etc/passwd", "bin")};
    QTest::newRow("target leading up") << 1 << "[bin]\nb={packed}::1::{new}::2::lib/../../x\n"
                                       << none << none << false << none
                                       << QStringList{unsafe.arg("lib/../../x", "bin")};
    // A "." segment is refused too, even though the path would stay inside.
    QTest::newRow("key with a dot folder") << 1 << "[bin]\nc/./d={new}::1\n"
                                           << none << none << false << none << QStringList{unsafe.arg("c/./d", "bin")};
    // The section name itself is checked, and it is reported as both the path and the section.
    QTest::newRow("unsafe section name") << 1 << "[..]\nf={new}::1\n"
                                         << none << none << false << none << QStringList{unsafe.arg("..", "..")};
    QTest::newRow("unsafe delete line") << 1 << "[delete]\n..=2\n"
                                        << none << none << false << none << QStringList{unsafe.arg("..", "delete")};
    QTest::newRow("unsafe patch key fails")
        << 1 << "[bin]\n..%2Fp_patch_={patch1}::1::{old}::2::f\n"
        << none << none << false << none << QStringList{unsafe.arg("../p_patch_", "bin")};
    QTest::newRow("unsafe patch target fails")
        << 1 << "[bin]\np_patch_={patch1}::1::{old}::2::../f\n"
        << none << none << false << none << QStringList{unsafe.arg("../f", "bin")};
    QTest::newRow("unsafe install command fails")
        << 1 << "[preinstall]\n..%2Frun=linux64\n"
        << none << none << false << none << QStringList{unsafe.arg("../run", "preinstall")};

    // A folder the player moved to another disk and linked.
    QTest::newRow("folder links of the player are followed, inside and outside")
        << 1 << "[bin]\nout/f={new}::1\nin/f={new}::1\n"
        << QStringList{"out->OUT", "real/", "in->real"} << none << true
        << QStringList{"D bin/in/f=new:1", "D bin/out/f=new:1", "R bin/in/f", "R bin/out/f"} << none;
    // The message names the folder the link points to, not the link. The next row shows that a
    // link to a subfolder of the shared folder fails for the same reason.
    QTest::newRow("link to a folder writable by the group")
        << 1 << "[bin]\nout/f={new}::1\n"
        << QStringList{"out->SHARED"} << none << false << none
        << QStringList{badLink.arg("out", "<outside>/shared can be changed by other users")};
    QTest::newRow("link to a folder below one writable by the group")
        << 1 << "[bin]\nout/f={new}::1\n"
        << QStringList{"out->SHARED/deep"} << QStringList{} << false << none
        << QStringList{badLink.arg("out", "<outside>/shared can be changed by other users")};
    // Runs only when m_otherUser is true; otherwise planCases skips it by its tag.
    QTest::newRow("link to a folder of another user")
        << 1 << "[bin]\nout/f={new}::1\n"
        << QStringList{"out->OTHER"} << none << false << none
        << QStringList{badLink.arg("out", "<outside>/other belongs to another user")};
    QTest::newRow("dangling folder link") << 1 << "[bin]\nout/f={new}::1\n"
                                          << QStringList{"out->OUT/gone"} << none << false << none
                                          << QStringList{badLink.arg("out", "<outside>/mine/gone does not exist")};
    // "out" and "loop" point at each other, so resolving never reaches a folder.
    QTest::newRow("links in a loop") << 1 << "[bin]\nout/f={new}::1\n"
                                     << QStringList{"out->loop", "loop->out"} << none << false << none
                                     << QStringList{badLink.arg("out", "<install>/out leads through too many links")};
    QTest::newRow("link to a file where a folder is needed")
        << 1 << "[bin]\nout/f={new}::1\n"
        << QStringList{"g=old", "out->g"} << none << false << none
        << QStringList{badLink.arg("out", "<install>/g is not a folder")};
    // Delete lines are held to the same link rule as file lines.
    QTest::newRow("delete line through a link to a folder writable by the group")
        << 1 << "[delete]\nout/x=1\n"
        << QStringList{"out->SHARED"} << none << false << none
        << QStringList{badLink.arg("out", "<outside>/shared can be changed by other users")};
    // A link that is the last component is not a folder on the way, so f is downloaded and
    // replaced like any file.
    QTest::newRow("link as last component is planned like a file")
        << 1 << "[bin]\nf={new}::1\n"
        << QStringList{"g=old", "f->g"} << none << true << QStringList{"D bin/f=new:1", "R bin/f"} << none;

    // Two lines that land on one path.
    QTest::newRow("same file in two sections is planned once")
        << 1 << "[a]\nf={new}::3100\n[b]\nf={new}::3100\n"
        << none << none << true << QStringList{"D a/f=new:3100", "R a/f"} << none;
    // One path with differing content fails, and the message names the path without its section.
    QTest::newRow("different files for one installed path fail")
        << 1 << "[a]\nf={new}::3100\n[b]\nf={old}::3000\n"
        << none << none << false << none << QStringList{"Product ini describes two different files for f"};
    // The two packed files share the temporary path f.lz, so differing content fails even though
    // their targets x and y differ.
    QTest::newRow("different downloads for one temporary path fail")
        << 1 << "[a]\nf.lz={packed}::1::{new}::2::x\n[b]\nf.lz={other}::1::{old}::2::y\n"
        << none << none << false << none << QStringList{"Product ini describes two different files for f.lz"};
    // The same patch for the same source is downloaded once, under the first section, and both
    // replacements refer to it.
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
    // The patch matches the installed old, but a command file is downloaded whole, so the packed
    // file appears and the patch does not.
    QTest::newRow("command file is fetched whole, not patched")
        << 1
        << "[bin]\nrun.lz={packed}::1::{cmd}::17::run.sh\np_patch_={patch1}::400::{old}::3000::run.sh\n"
           "[preinstall]\nrun.lz=linux64\n"
        << QStringList{"run.sh=old"} << none << true
        << QStringList{"D bin/run.lz=packed:1", "R bin/run.lz >run.sh=cmd:17", "PRE run.lz [] required"} << none;

    // In updater mode the up-to-date sub/f gets no entry at all, while the missing g is downloaded
    // and replaced.
    QTest::newRow("updater mode copies up-to-date files")
        << 0 << "[bin]\nsub/f={new}::3100\ng={new}::3100\n"
        << QStringList{"sub/f=new"} << none << true << QStringList{"D bin/g=new:3100", "R bin/g"} << none;
    // In updater mode, the copy of k and the packed download named k both need the temporary path
    // k.
    QTest::newRow("updater mode: copy and download on one temporary path fail")
        << 0 << "[a]\nk={old}::3000\n[b]\nk={packed}::1::{new}::2::t\n"
        << QStringList{"k=old"} << none << false << none
        << QStringList{"Product ini describes two different files for k"};

    // Paths the updater's files take: the client's may not need them as folders or files of
    // another kind, in the installation or in the temporary directory the updater runs from.
    QTest::newRow("client folder where the updater has its program")
        << 1 << "[client]\nupdate/x={new}::3100\n[update]\nupdate.lz={packed}::1::{cmd}::17::update\n"
        << none << QStringList{updaterIni} << false << none
        << QStringList{clash.arg("update/x", "section client", "update", "the updater", "installation")};
    // The updater's program is a file named update in the temporary directory, so a client
    // download below update/ clashes there.
    QTest::newRow("client download below the updater's program in the temporary directory")
        << 1 << "[client]\nupdate/x.lz={packed}::1::{new}::3100::data/x\n"
        << none << QStringList{updaterIni} << false << none
        << QStringList{clash.arg("update/x.lz", "section client", "update", "the updater", "temporary")};
    // update_old is reported as an updater path although the updater's ini never names it.
    QTest::newRow("client folder where the updater keeps an old copy")
        << 1 << "[client]\nupdate_old/x={new}::3100\n"
        << none << QStringList{updaterIni} << false << none
        << QStringList{clash.arg("update_old/x", "section client", "update_old", "the updater", "temporary")};
    // The translations path clashes even with no updater ini in the temporary directory.
    QTest::newRow("client file where the updater's translations are")
        << 1 << "[client]\ntranslations={new}::3100\n"
        << none << none << false << none
        << QStringList{clash.arg("translations", "section client", "translations", "the updater", "temporary")};
    // The message names the later line first and the earlier line as the one it clashes with; row
    // 429 follows the same order.
    QTest::newRow("file and folder of one path within the client's product ini")
        << 1 << "[client]\nupdate/x={new}::3100\n[update]\nupdate={cmd}::17\n"
        << none << none << false << none
        << QStringList{clash.arg("update", "section update", "update", "section client", "installation")};
    QTest::newRow("file and folder of one path within the updater's product ini")
        << 0 << "[a]\nlib={new}::3100\n[b]\nlib/x={new}::3100\n"
        << none << none << false << none
        << QStringList{clash.arg("lib/x", "section b", "lib", "section a", "installation")};
    // The client's ini may carry the updater's own lines. With update.lz already in the temporary
    // directory, nothing is downloaded and only the replacement remains.
    QTest::newRow("the updater's own files in the client's product ini")
        << 1 << "[update]\nupdate.lz={packed}::1::{cmd}::17::update\n"
        << QStringList{"update=old"} << QStringList{updaterIni, "update.lz=packed"} << true
        << QStringList{"R update/update.lz >update=cmd:17"} << none;
    // update.ini at the top of the installation is refused in both modes, whether it is a key or a
    // packed target.
    QTest::newRow("client file over the player's settings")
        << 1 << "[client]\nupdate.ini={new}::3100\n"
        << none << none << false << none
        << QStringList{"Product ini path update.ini (section client) would overwrite the player's settings"};
    QTest::newRow("packed client file over the player's settings")
        << 1 << "[client]\nsettings.lz={packed}::1::{new}::3100::update.ini\n"
        << none << none << false << none
        << QStringList{"Product ini path update.ini (section client) would overwrite the player's settings"};
    QTest::newRow("updater file over the player's settings")
        << 0 << "[update]\nupdate.ini={new}::3100\n"
        << none << none << false << none
        << QStringList{"Product ini path update.ini (section update) would overwrite the player's settings"};
    // The same name one folder down is an ordinary file.
    QTest::newRow("settings file in a subfolder is an ordinary file")
        << 1 << "[client]\ndata/update.ini={new}::3100\n"
        << none << none << true << QStringList{"D client/data/update.ini=new:3100", "R client/data/update.ini"} << none;

    // What an update killed half-way left beside the paths it installs goes; the player's own
    // names that merely look alike stay.
    QTest::newRow("leftovers beside installed paths are deleted")
        << 1 << "[bin]\nf={new}::3100\nu={new}::3100\nd/g={new}::3100\n"
        << QStringList{"f=old",
                       "f.mv3_previous=old",
                       "f.mv3_new_2=old",
                       "f.mv3_new.part-1a2b3c-7=old",
                       "u=new",
                       "u.mv3_previous=old",
                       "d/",
                       "d.mv3_previous/inner=old",
                       "foo.mv3_new=old",
                       "f.mv3_newer=old",
                       "d/f.mv3_new=old",
                       "g.mv3_new/"}
        << none << true << QStringList{"D bin/d/g=new:3100",
                                       "D bin/f=new:3100",
                                       "R bin/d/g",
                                       "R bin/f",
                                       "X d.mv3_previous recursive",
                                       "X f.mv3_new.part-1a2b3c-7",
                                       "X f.mv3_new_2",
                                       "X f.mv3_previous",
                                       "X u.mv3_previous"}
        << none;
    // f.mv3_new is itself in the ini, so it is an installed path, not a leftover; both files are
    // current, giving an empty plan.
    QTest::newRow("a file the release installs is not a leftover")
        << 1 << "[bin]\nf={new}::3100\nf.mv3_new={new}::3100\n"
        << QStringList{"f=new", "f.mv3_new=new"} << none << true << none << none;
    // In updater mode the stale f.mv3_previous stays.
    QTest::newRow("leftovers are left alone in the first phase")
        << 0 << "[bin]\nf={new}::3100\n"
        << QStringList{"f=new", "f.mv3_previous=old"} << none << true << none << none;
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

    // Skipping goes by the row's tag, so only rows whose tag contains "another user" depend on the
    // root-only setup.
    if (QString(QTest::currentDataTag()).contains(QLatin1String("another user")) && !m_otherUser)
        QSKIP("needs root to give a folder to another user");
    // Fresh directories for each row, removed when the row ends.
    QTemporaryDir install, tempDir;
    populate(install.path(), installed, m_linkTargets);
    populate(tempDir.path(), temp, m_linkTargets);
    // The ini is written under the name ProductIni gives for the row's mode, after expand() has
    // turned its placeholders into real digests and sizes.
    QVERIFY(writeTestFile(tempDir.filePath(ProductIni::fileName(clientUpdate)), expand(ini).toUtf8()));
    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();

    Compilation c = compile(config);
    // value(0) yields an empty string when no message came, so the comparison fails instead of
    // indexing out of range.
    QCOMPARE(c.messages.value(0),
             QStringLiteral("Compiling download and replace list for ") + (clientUpdate ? "client" : "updater"));
    // Both replacements run before comparing, which is why the badLink and clash templates carry
    // <install> and <outside>.
    c.messages.replaceInStrings(install.path(), QStringLiteral("<install>"));
    c.messages.replaceInStrings(m_outside.path(), QStringLiteral("<outside>"));
    // On failure, the full message list joined by '|' is printed.
    QVERIFY2(c.messages.mid(1) == messages, qPrintable(c.messages.join(QLatin1Char('|'))));
    QCOMPARE(c.ok, ok);
    // A failed run hands nothing over (see taskHandsPlanOverOnlyOnSuccess), so only a success is compared.
    if (ok)
        QCOMPARE(describe(c.plan, install.path()), plan);
    // Every command can be started from the temporary directory once the downloads are done.
    for (const InstallCommand &command : c.plan.preInstallCommands + c.plan.postInstallCommands) {
        // A command counts as available if a download has the command's file name; otherwise its
        // file must already be in the temporary directory, as in the up-to-date copy row.
        const bool planned = std::any_of(c.plan.downloads.begin(), c.plan.downloads.end(),
                                         [&](const DownloadEntry &d) { return d.fileName == command.command; });
        QVERIFY2(planned || QFileInfo(tempDir.filePath(command.command)).isFile(), qPrintable(command.command));
    }
    // Nothing was written outside the two directories.
    for (const QString &dir : qAsConst(m_linkTargets))
        QCOMPARE(QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestPlanCompilation::updaterModeCopiesAreVerifiedWrites()
{
    QTemporaryDir install, tempDir;
    populate(install.path(), {"sub/lib.so=new", "update=cmd"}, m_linkTargets);
    // The source is owner-only, so the wider permissions checked below are set by the compilation,
    // not carried over from the source.
    QFile(install.filePath("update")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A partial copy left by a killed run is replaced, not kept.
    populate(tempDir.path(), {"sub/lib.so=old"}, m_linkTargets);
    // The ini goes under the updater's file name, and m_clientUpdate is left as constructed.
    QVERIFY(writeTestFile(tempDir.filePath("update_linux_amd64.ini"),
                          expand("[bin]\nsub/lib.so={new}::3100\nupdate={cmd}::17\n").toUtf8()));
    Configuration config;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    Compilation c = compile(config);
    QVERIFY(c.ok);
    // Both up-to-date files end up copied into the temporary directory, and the stale sub/lib.so
    // there is overwritten.
    QCOMPARE(readTestFile(tempDir.filePath("sub/lib.so")), blobs().value("new"));
    // 0x7755 is read, write and execute for owner and user, and read and execute for group and
    // other; the 0x7777 mask keeps just those four digits.
    QCOMPARE(readTestFile(tempDir.filePath("update")), blobs().value("cmd"));
    // Programs are executable for everyone and writable only by the owner.
    QCOMPARE(QFileInfo(tempDir.filePath("update")).permissions() & 0x7777, QFileDevice::Permissions(0x7755));

    // A copy that cannot be written fails the compilation.
    QVERIFY(QFile::remove(tempDir.filePath("sub/lib.so")));
    // A folder with a child at the copy's path makes writing the file impossible.
    QVERIFY(QDir().mkpath(tempDir.filePath("sub/lib.so/blocker")));
    c = compile(config);
    QVERIFY(!c.ok);
    // The failure is the last message, and it names both source and destination.
    QCOMPARE(c.messages.last(), QStringLiteral("Could not copy '%1' to '%2'")
                                    .arg(install.filePath("sub/lib.so"), tempDir.filePath("sub/lib.so")));
}

void TestPlanCompilation::progressCountsFileAndDeleteLinesOnly()
{
    QTemporaryDir install, tempDir;
    // The four lines are file a, patch p_patch_ whose target x is not installed, delete z, and a
    // pre-install command only for win32.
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
    // Only a and z are file or delete lines, and exactly two values, 0.25 then 0.5, are expected.
    QCOMPARE(c.progress, (QList<qreal>{0.25, 0.5}));
}

void TestPlanCompilation::taskHandsPlanOverOnlyOnSuccess_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("ok");
    QTest::newRow("compiled") << "[bin]\nf={new}::3100\n" << true;
    // Section b holds a one-field patch line, so the failure comes after section a has compiled a
    // valid line.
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
    // The task is given the same plan object that is inspected afterwards.
    MakeDownloadReplaceListTaskSpecification task(&config, &plan, nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // Runs the event loop for up to 20 seconds until exactly one of the two end signals has fired.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);
    QCOMPARE(task.state, ok ? TaskSpecification::Finished : TaskSpecification::Failed);
    // On failure the plan stays empty despite section a; on success it holds the one download and
    // one replacement for f.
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
    // Forty files written from testPattern(20000 + i, i), so each file has its own digest to
    // compare.
    for (int i = 0; i < 40; ++i) {
        paths << dir.filePath(QString::number(i));
        QVERIFY(writeTestFile(paths.last(), testPattern(20000 + i, i)));
    }
    // A path with no file behind it is added, giving 41 paths.
    paths << dir.filePath("missing");
    FileHashCache cache(threads);
    // Every path is handed over twice, so duplicates reach the cache.
    cache.prefetch(paths + paths);
    // Asked in reverse, twice: the caller takes what no worker has started.
    for (int round = 0; round < 2; ++round) {
        // Reverse order asks first for the paths the workers are least likely to have reached.
        for (int i = paths.size() - 1; i >= 0; --i) {
            QString hex;
            const bool ok = cache.digest(paths.at(i), hex);
            // Only the 40 written files give a digest; the missing path reports failure in both
            // rounds.
            QCOMPARE(ok, i < 40);
            if (ok)
                QCOMPARE(hex, Sha512::hashHex(testPattern(20000 + i, i)));
        }
    }
    // 41 equals the number of distinct paths, the missing one included, so neither the duplicate
    // prefetch nor the second round hashed anything again.
    QCOMPARE(cache.filesHashed(), paths.size());
}

void TestPlanCompilation::installsThroughTheLinkOfAMovedFolder_data()
{
    QTest::addColumn<bool>("complete");
    QTest::newRow("installed") << true;
    QTest::newRow("one file missing, all rolled back") << false;
}

void TestPlanCompilation::installsThroughTheLinkOfAMovedFolder()
{
    QFETCH(bool, complete);
    // The player moved "data" to another disk and left a link behind.
    QTemporaryDir install, tempDir, disk;
    // A separate temporary folder stands for the other disk.
    const QString moved = disk.filePath("data");
    populate(disk.path(), {"data/a.pak=old", "data/b.pak=old2"}, m_linkTargets);
    // install/data becomes a link to the moved folder.
    QVERIFY(QFile::link(moved, install.filePath("data")));
    // Three files under data, one of them in a subfolder sub that does not exist on the disk yet.
    QVERIFY(writeTestFile(tempDir.filePath("mv3_client_linux_amd64.ini"),
                          expand("[data]\ndata/a.pak={new}::3100\ndata/b.pak={other}::700\n"
                                 "data/sub/c.pak={cmd}::17\n")
                              .toUtf8()));
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    const Compilation c = compile(config);
    QVERIFY2(c.ok, qPrintable(c.messages.join(QLatin1Char('|'))));
    // All three lines need replacing: a and b differ from their contents, and c is missing.
    QCOMPARE(c.plan.replacements.size(), 3);

    // What the downloads would have fetched.
    populate(tempDir.path(), {"data/a.pak=new", "data/sub/c.pak=cmd"}, m_linkTargets);
    // Without b.pak in the temporary directory, the replacement list cannot complete.
    if (complete)
        populate(tempDir.path(), {"data/b.pak=other"}, m_linkTargets);
    // Records the disk's tree before replacing, for the rollback comparison.
    const QMap<QString, QString> before = treeSnapshot(disk.path());
    // A copy, because c is const and the task is given pointers into a plan it may change.
    UpdatePlan plan = c.plan;
    FileReplaceListTaskSpecification list(&plan.replacements, &plan.deletions, &config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(&list));
    QVERIFY2(list.state == (complete ? TaskSpecification::Finished : TaskSpecification::Failed),
             qPrintable(spyTexts(messages).join(QLatin1Char('\n'))));
    // In both outcomes the link stays a link; the files were written through it, not over it.
    QVERIFY(QFileInfo(install.filePath("data")).isSymLink());
    if (complete) {
        QCOMPARE(readTestFile(moved + "/a.pak"), blobs().value("new"));
        QCOMPARE(readTestFile(moved + "/b.pak"), blobs().value("other"));
        QCOMPARE(readTestFile(moved + "/sub/c.pak"), blobs().value("cmd"));
        // Exactly the three expected entries are present, so no staged or kept copies remain
        // beside them.
        QCOMPARE(QDir(moved).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 (QStringList{"a.pak", "b.pak", "sub"}));
    } else {
        // After the failure the disk's tree compares equal to the recorded one, so the files
        // already replaced were put back.
        QCOMPARE(treeSnapshot(disk.path()), before);
    }
}

void TestPlanCompilation::leftoversAreDeletedOnlyBesideInstalledPaths()
{
    // What an update killed half-way leaves: kept previous contents (a folder put aside among
    // them), staged results, one still being written; beside a file that is up to date by now too.
    QTemporaryDir install, tempDir;
    // Each leftover is an ini path (bin/f, bin/up or old) plus one of the suffixes the plan rows
    // treat as leftovers.
    const QStringList leftovers{"bin/f.mv3_previous", "bin/f.mv3_new.part-1a2b3c-7", "bin/up.mv3_new_2",
                                "bin/f.mv3_new", "old.mv3_previous/inner/a"};
    // Look-alikes: the part before the suffix is not an ini path (bin/foo, foo, keep.txt,
    // bin/old), the suffix differs (.mv3_newer, .mv3_previous.txt), or there is no base name
    // (bin/mv3_new).
    const QStringList players{"bin/foo.mv3_new",    "foo.mv3_previous",      "bin/f.mv3_newer",     "bin/mv3_new",
                              "keep.txt.mv3_new_2", "keep.mv3_previous.txt", "bin/old.mv3_previous"};
    populate(install.path(), QStringList{"bin/f=old", "bin/up=new", "keep.txt=old"} + leftovers + players,
             m_linkTargets);
    QVERIFY(writeTestFile(tempDir.filePath("mv3_client_linux_amd64.ini"),
                          expand("[bin]\nbin/f={new}::3100\nbin/up={new}::3100\nold={new}::3100\n").toUtf8()));
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = tempDir.path();
    config.m_installDir = install.path();
    const Compilation c = compile(config);
    QVERIFY(c.ok);

    // Only the deletion list is run; nothing is downloaded or replaced.
    FileDeleteListTaskSpecification deletions(&c.plan.deletions, &config, nullptr, 0.05);
    QVERIFY(runTaskToEnd(&deletions));
    QCOMPARE(deletions.state, TaskSpecification::Finished);
    for (const QString &name : leftovers)
        QVERIFY2(!QFileInfo::exists(install.filePath(name)), qPrintable(name));
    // The whole folder goes, not only the file inside it.
    QVERIFY(!QFileInfo::exists(install.filePath("old.mv3_previous")));
    for (const QString &name : players)
        QVERIFY2(QFileInfo(install.filePath(name)).isFile(), qPrintable(name));
    // The installed files beside the leftovers stay in place.
    QVERIFY(QFileInfo(install.filePath("bin/f")).isFile());
    QVERIFY(QFileInfo(install.filePath("bin/up")).isFile());
}

QTEST_GUILESS_MAIN(TestPlanCompilation)
#include "tst_plancompilation.moc"
