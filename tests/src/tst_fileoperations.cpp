// Tests the basic file operations: directory creation, copy, rename, deletion and the deletion list.
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "rollback.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Collects the first argument of each recorded emission as a string, in emission order, so a spy
// on the message signal yields the texts the task reported; a spy that caught nothing gives an
// empty list.
QStringList texts(const QSignalSpy &spy)
{
    QStringList all;
    for (const QList<QVariant> &args : spy)
        all.append(args.first().toString());
    return all;
}

// Every entry below root, as relative paths, links marked with "@".
QStringList tree(const QString &root)
{
    QStringList entries;
    // Hidden and system entries are included so nothing left behind escapes the comparison.
    // Without QDirIterator::FollowSymlinks the iterator lists a link but does not descend into it,
    // so a link to a folder appears once and its target's content does not.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The "@" suffix lets a link and a real entry of the same name compare unequal; e.g. the
        // link "inst/linkdir" is reported as "inst/linkdir@".
        entries.append(QDir(root).relativeFilePath(it.filePath()) + (it.fileInfo().isSymLink() ? "@" : ""));
    }
    // Sorted so the result does not depend on the order the file system returns entries in.
    entries.sort();
    return entries;
}

// Builds entries below root: a name ending in '/' is made as a directory, any other name as a file
// whose content is its own relative name in UTF-8 (e.g. "a/f" holds the bytes "a/f"). Returns
// false at the first entry that cannot be made.
bool makeTree(const QString &root, const QStringList &files)
{
    for (const QString &file : files) {
        const QString path = QDir(root).filePath(file);
        if (file.endsWith('/')) {
            if (!QDir().mkpath(path))
                return false;
        } else if (!QDir().mkpath(QFileInfo(path).path()) || !writeTestFile(path, file.toUtf8())) {
            return false;
        }
    }
    return true;
}

} // namespace

// QtTest runs each private slot as a test; a slot ending in "_data" supplies the rows for the slot
// of the same name without that suffix.
class TestFileOperations : public QObject
{
    Q_OBJECT
private slots:
    void dirCreate_data();
    void dirCreate();
    void dirCreateRollbackRemovesInnermostFirst();
    void copy_data();
    void copy();
    void renameIntoMissingDirectoryIsUndoneCompletely();
    void renameFailureNamesBothPaths();
    void deletion_data();
    void deletion();
    void deletionListGoesOnAfterFailuresAndStaysInside();
};

// Columns: the entries present beforehand, the relative path to create, whether the task must
// finish, the relative paths expected in the journal in order, and the expected message with %1
// for the absolute target.
void TestFileOperations::dirCreate_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("journalled");
    QTest::addColumn<QString>("text");

    // Only "a" exists, so exactly the two missing levels are journalled, outer one first.
    QTest::newRow("two levels below an existing one")
        << QStringList{"a/"} << "a/b/c" << true << QStringList{"a/b", "a/b/c"} << QString();
    // A directory that is already there counts as success but is not journalled, so a rollback
    // cannot remove a directory the task did not make; no message either.
    QTest::newRow("already there") << QStringList{"a/b/"} << "a/b" << true << QStringList() << QString();
    QTest::newRow("file in the way") << QStringList{"a/f"} << "a/f" << false << QStringList()
                                     << "Could not create dir '%1' because it already exists and is not a dir";
    // A file blocking a parent gives a different message from a file at the target itself.
    QTest::newRow("file in the way of a parent")
        << QStringList{"a/f"} << "a/f/g" << false << QStringList() << "unable to create dir %1";
}

void TestFileOperations::dirCreate()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, path);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, journalled);
    QFETCH(QString, text);
    QTemporaryDir dir;
    // The listed entries are made before the task, so they are the "existing" state the rows
    // describe.
    QVERIFY(makeTree(dir.path(), existing));
    const QString target = dir.filePath(path);

    RollbackDataList journal;
    DirCreateTaskSpecification task(target, &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    // The state is checked right after execute() with no event loop, so this task completes inside
    // execute().
    task.execute();
    QCOMPARE(task.state, succeeds ? TaskSpecification::Finished : TaskSpecification::Failed);
    QStringList paths;
    // Every journal entry must be a directory creation; paths are made relative to the temporary
    // directory so rows can name them portably.
    for (const RollbackData &entry : journal) {
        QCOMPARE(entry.m_Op, int(RollbackData::DIR_CREATE));
        paths.append(QDir(dir.path()).relativeFilePath(entry.m_Path));
    }
    QCOMPARE(paths, journalled);
    // An empty text in a row means no message at all; otherwise its %1 is filled with the absolute
    // target.
    QCOMPARE(texts(messages), text.isEmpty() ? QStringList() : QStringList{text.arg(target)});
    if (succeeds)
        QVERIFY(QFileInfo(target).isDir());
}

// From an empty directory "x/y/z" needs three new directories; after rollbackAll the tree must be
// empty, so all three were removed, innermost included.
void TestFileOperations::dirCreateRollbackRemovesInnermostFirst()
{
    QTemporaryDir dir;
    RollbackDataList journal;
    DirCreateTaskSpecification task(dir.filePath("x/y/z"), &journal, nullptr, 1.0);
    task.execute();
    QCOMPARE(task.state, TaskSpecification::Finished);
    QCOMPARE(journal.size(), 3);
    QVERIFY(journal.rollbackAll(nullptr));
    QCOMPARE(tree(dir.path()), QStringList());

    // A bare name with no directory part fails, and the message quotes the path exactly as given.
    DirCreateTaskSpecification relative(QStringLiteral("nodirpart"), &journal, nullptr, 1.0);
    QSignalSpy messages(&relative, &TaskSpecification::message);
    relative.execute();
    QCOMPARE(relative.state, TaskSpecification::Failed);
    QCOMPARE(texts(messages), QStringList{"Could not create dir nodirpart"});
}

// The "empty file" row lists only the folder because makeTree always writes non-empty content;
// copy() writes the empty source itself. Every failing row expects the same message.
void TestFileOperations::copy_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("fresh destination") << QStringList{"src/a.bin"} << "src/a.bin"
                                       << "inst/a.bin" << true;
    QTest::newRow("empty file") << QStringList{"src/"} << "src/empty"
                                << "inst/empty" << true;
    QTest::newRow("destination exists") << QStringList{"src/a.bin", "inst/a.bin"} << "src/a.bin"
                                        << "inst/a.bin" << false;
    QTest::newRow("destination is a directory") << QStringList{"src/a.bin", "inst/a.bin/"} << "src/a.bin"
                                                << "inst/a.bin" << false;
    QTest::newRow("source missing") << QStringList{"src/"} << "src/missing"
                                    << "inst/a.bin" << false;
    QTest::newRow("destination folder missing") << QStringList{"src/a.bin"} << "src/a.bin"
                                                << "none/a.bin" << false;
}

void TestFileOperations::copy()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, succeeds);
    QTemporaryDir dir;
    // "inst" always exists, so only the "destination folder missing" row, which targets "none",
    // lacks its destination folder.
    QVERIFY(QDir().mkpath(dir.filePath("inst")));
    QVERIFY(makeTree(dir.path(), existing));
    if (source.endsWith("empty"))
        QVERIFY(writeTestFile(dir.filePath(source), QByteArray()));
    const QString from = dir.filePath(source), to = dir.filePath(destination);
    // The destination's bytes before the copy, to show that a failed copy leaves an existing
    // destination exactly as it was.
    const QByteArray before = readTestFile(to);
    const QStringList treeBefore = tree(dir.path());

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, from, to, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // The copy may finish later than execute(); this spins the event loop, for at most 30 s, until
    // the task leaves Running.
    QTRY_VERIFY_WITH_TIMEOUT(task.state != TaskSpecification::Running, 30000);
    if (succeeds) {
        QCOMPARE(task.state, TaskSpecification::Finished);
        QCOMPARE(readTestFile(to), readTestFile(from));
        // A successful copy journals exactly one file creation, and rolling it back restores the
        // tree as it was before the copy.
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.first().m_Op, int(RollbackData::FILE_CREATE));
        QVERIFY(journal.rollbackAll(nullptr));
        QCOMPARE(tree(dir.path()), treeBefore);
    } else {
        QCOMPARE(task.state, TaskSpecification::Failed);
        QCOMPARE(texts(messages), QStringList{QStringLiteral("Could not copy '%1' to '%2'").arg(from, to)});
        // A failed copy journals nothing, so there is nothing for a later rollback to undo.
        QVERIFY(journal.isEmpty());
        QCOMPARE(readTestFile(to), before);
        QCOMPARE(tree(dir.path()), treeBefore); // no temporary file left behind
    }
}

// The target's folder "sub" does not exist, yet the rename finishes; after the rollback the tree
// must match the snapshot, so neither the moved file nor anything made for "sub" remains.
void TestFileOperations::renameIntoMissingDirectoryIsUndoneCompletely()
{
    QTemporaryDir dir;
    QVERIFY(makeTree(dir.path(), {"old.dat"}));
    const QStringList before = tree(dir.path());
    RollbackDataList journal;
    FileRenameTaskSpecification task(dir.filePath("old.dat"), dir.filePath("sub/new.dat"), &journal, nullptr, 1.0);
    task.execute();
    QCOMPARE(task.state, TaskSpecification::Finished);
    // The moved file still holds "old.dat", the content makeTree gave it.
    QCOMPARE(readTestFile(dir.filePath("sub/new.dat")), QByteArray("old.dat"));
    QCOMPARE(journal.last().m_Op, int(RollbackData::FILE_RENAME));
    QVERIFY(journal.rollbackAll(nullptr));
    QCOMPARE(tree(dir.path()), before);
}

void TestFileOperations::renameFailureNamesBothPaths()
{
    QTemporaryDir dir;
    QVERIFY(makeTree(dir.path(), {"a", "b"}));
    RollbackDataList journal;
    // The same journal serves both attempts, so the later check covers both failures.
    for (const QString &from : {dir.filePath("missing"), dir.filePath("a")}) {
        // A missing source, and a destination that exists (a rename never replaces a file).
        FileRenameTaskSpecification task(from, dir.filePath("b"), &journal, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.state, TaskSpecification::Failed);
        QCOMPARE(texts(messages),
                 QStringList{QStringLiteral("Could not rename '%1' to '%2'").arg(from, dir.filePath("b"))});
    }
    // Neither failure is journalled, and "b" keeps its own content.
    QVERIFY(journal.isEmpty());
    QCOMPARE(readTestFile(dir.filePath("b")), QByteArray("b"));
}

// Layout of every deletion case: "inst" is the installation, "outside" a folder elsewhere that
// links in the installation point to, "shared" a folder elsewhere that anybody may change.
void TestFileOperations::deletion_data()
{
    // mustSucceed decides the outcome of a failed deletion: with it false the task still finishes
    // after reporting "Could not delete", as the "not recursively" row shows.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<bool>("mustSucceed");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("left"); // what remains of inst and outside

    // The sorted-independent content of tree() right after deletion() sets up its layout, links
    // marked with "@"; rows compare against this list or a part of it.
    const QStringList all{"inst",
                          "inst/data",
                          "inst/keep.txt",
                          "inst/data/a.pak",
                          "inst/data/sub",
                          "inst/data/sub/b.pak",
                          "inst/empty",
                          "inst/empty/deeper",
                          "inst/linkdir@",
                          "inst/linkfile@",
                          "inst/data/outlink@",
                          "inst/sharedlink@",
                          "outside",
                          "outside/moved.pak",
                          "outside/treasure",
                          "shared",
                          "shared/moved.pak"};
    // Drops each named entry and everything below it; e.g. without({"inst/data"}) removes
    // inst/data, its two .pak files, inst/data/sub and the link inst/data/outlink@. Matching on g
    // + "/" keeps a sibling such as "inst/data2" from being dropped.
    auto without = [&](const QStringList &gone) {
        QStringList rest;
        for (const QString &entry : all) {
            bool removed = false;
            for (const QString &g : gone)
                removed = removed || entry == g || entry.startsWith(g + "/");
            if (!removed)
                rest.append(entry);
        }
        return rest;
    };

    QTest::newRow("file") << "inst/keep.txt" << false << true << true << "Deleted file '%1'"
                          << without({"inst/keep.txt"});
    // A path that does not exist counts as success, with no message and nothing changed.
    QTest::newRow("nothing there") << "inst/none" << false << true << true << "" << all;
    QTest::newRow("directory with content, recursively")
        << "inst/data" << true << true << true << "Recursively deleted directory '%1'" << without({"inst/data"});
    // Removing the empty "deeper" also removes the "inst/empty" it leaves empty, but never "inst"
    // itself.
    QTest::newRow("empty directory, then its emptied parents up to the installation")
        << "inst/empty/deeper" << false << true << true << "Deleted directory '%1'" << without({"inst/empty"});
    QTest::newRow("directory with content, not recursively")
        << "inst/data" << false << false << true << "Could not delete '%1'" << all;
    QTest::newRow("directory with content, not recursively, must succeed")
        << "inst/data" << false << true << false << "Could not delete '%1'" << all;
    // A link is deleted as a file even when recursion is asked for; the folder it points to keeps
    // its content.
    QTest::newRow("link to a folder elsewhere, recursively")
        << "inst/linkdir" << true << true << true << "Deleted file '%1'" << without({"inst/linkdir@"});
    QTest::newRow("link to a file elsewhere")
        << "inst/linkfile" << false << true << true << "Deleted file '%1'" << without({"inst/linkfile@"});
    // The path resolves through inst/linkdir to outside/moved.pak, and that file is deleted, while
    // the same kind of path through the world-writable "shared" folder in the next row is refused.
    QTest::newRow("path through a folder the player moved elsewhere")
        << "inst/linkdir/moved.pak" << false << true << true << "Deleted file '%1'" << without({"outside/moved.pak"});
    QTest::newRow("path through a linked folder others can change")
        << "inst/sharedlink/moved.pak" << false << true << false << "Could not delete '%1'" << all;
    QTest::newRow("path leaving the installation")
        << "inst/../outside/treasure" << false << true << false << "Could not delete '%1'" << all;
    QTest::newRow("the installation itself") << "inst" << true << true << false << "Could not delete '%1'" << all;
}

void TestFileOperations::deletion()
{
    QFETCH(QString, path);
    QFETCH(bool, recursive);
    QFETCH(bool, mustSucceed);
    QFETCH(bool, succeeds);
    QFETCH(QString, text);
    QFETCH(QStringList, left);
    // tree() returns a sorted list, while rows list entries unsorted.
    left.sort();
    QTemporaryDir dir;
    QVERIFY(makeTree(dir.path(), {"inst/keep.txt", "inst/data/a.pak", "inst/data/sub/b.pak", "inst/empty/deeper/",
                                  "outside/treasure", "outside/moved.pak", "shared/moved.pak"}));
    // Only "shared" is writable by others, which is what sets it apart from "outside" in the rows.
    QVERIFY(QFile::setPermissions(dir.filePath("shared"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                              QFileDevice::WriteOther | QFileDevice::ExeOther));
    QVERIFY(QFile::link(dir.filePath("shared"), dir.filePath("inst/sharedlink")));
    QVERIFY(QFile::link(dir.filePath("outside"), dir.filePath("inst/linkdir")));
    QVERIFY(QFile::link(dir.filePath("outside/treasure"), dir.filePath("inst/linkfile")));
    // A link inside "inst/data" to "outside", so the recursive deletion of "inst/data" must remove
    // the link without entering it.
    QVERIFY(QFile::link(dir.filePath("outside"), dir.filePath("inst/data/outlink")));

    const QString target = dir.filePath(path);
    // The last argument is the installation root, the boundary the rows test against.
    FileDeleteTaskSpecification task(mustSucceed, target, recursive, nullptr, 1.0, dir.filePath("inst"));
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QCOMPARE(task.state, succeeds ? TaskSpecification::Finished : TaskSpecification::Failed);
    QCOMPARE(texts(messages), text.isEmpty() ? QStringList() : QStringList{text.arg(target)});
    QCOMPARE(tree(dir.path()), left);
    // Whatever the row, the file the links point to keeps its content.
    QCOMPARE(readTestFile(dir.filePath("outside/treasure")), QByteArray("outside/treasure"));
}

void TestFileOperations::deletionListGoesOnAfterFailuresAndStaysInside()
{
    QTemporaryDir dir;
    const QString inst = dir.filePath("inst");
    QVERIFY(makeTree(dir.path(), {"inst/only/child/", "inst/full/x", "inst/gone.txt", "outside/treasure"}));
    Configuration config;
    config.m_installDir = inst;
    // Paths are relative to the installation; "never-there" does not exist and produces no
    // message.
    const QList<DeleteEntry> deletions{
        {"full", false}, {"only/child", false}, {"../outside", true}, {"gone.txt", false}, {"never-there", true}};
    FileDeleteListTaskSpecification list(&deletions, &config, nullptr, 0.05);
    QSignalSpy messages(&list, &TaskSpecification::message);
    // The state is checked only after the loop below, since the list may still be Running when
    // execute() returns.
    list.execute();
    QTRY_VERIFY_WITH_TIMEOUT(list.state != TaskSpecification::Running, 30000);
    // The list finishes although two of its entries could not be deleted; each failure is only
    // reported, and the entries after it still run.
    QCOMPARE(list.state, TaskSpecification::Finished);
    QCOMPARE(texts(messages),
             (QStringList{"Starting deleting files", QStringLiteral("Could not delete '%1'").arg(inst + "/full"),
                          QStringLiteral("Deleted directory '%1'").arg(inst + "/only/child"),
                          QStringLiteral("Could not delete '%1'").arg(inst + "/../outside"),
                          QStringLiteral("Deleted file '%1'").arg(inst + "/gone.txt")}));
    // "only" emptied and removed; the installation itself stays, even when nearly empty.
    QCOMPARE(tree(dir.path()), (QStringList{"inst", "inst/full", "inst/full/x", "outside", "outside/treasure"}));
}

// Supplies a main() with a QCoreApplication, enough for signals and the event loop without a GUI.
QTEST_GUILESS_MAIN(TestFileOperations)
#include "tst_fileoperations.moc"
