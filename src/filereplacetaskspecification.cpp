// Defines FileReplaceTaskSpecification: the install steps of one entry, its journal and the executable rule.
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *listJournal,
                                                           Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_ListJournal(listJournal), m_Config(config)
{
}

QString FileReplaceTaskSpecification::sourcePath() const
{
    return m_Config->m_tempDir + QLatin1Char('/') + m_Entry.fileName;
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    return m_Config->m_installDir + QLatin1Char('/') + m_Entry.installedName();
}

QString FileReplaceTaskSpecification::oldCopyPath() const
{
    return m_Config->m_tempDir + QLatin1Char('/') + m_Entry.installedName() + QStringLiteral("_old");
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_Entry.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString source = sourcePath();
    const QString destination = destinationPath();
    const QString patchFile = m_Config->m_tempDir + QLatin1Char('/') + m_Entry.patchName;
    qDebug() << "FileReplaceTaskSpecification: entry:" << m_Entry.fileName << " src:" << source
             << " dstFile:" << destination << " hasPatch:" << m_Entry.isPatch() << " patchFile:" << m_Entry.patchName;

    if (m_Entry.hasTargetName() && m_Entry.isPatch()) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        const QString oldCopy = oldCopyPath();
        if (QFileInfo::exists(oldCopy))
            qDebug() << "Remove" << oldCopy << QFile::remove(oldCopy);
        const QString oldDir = QFileInfo(oldCopy).absolutePath();
        qDebug() << "tempOldAbsPath" << oldDir << QFileInfo::exists(oldDir);
        if (!QFileInfo::exists(oldDir))
            qDebug() << "Created" << oldDir << QDir().mkpath(oldDir);
        // Not acted on: without the copy the patch step fails for lack of its source.
        qDebug() << "Copy" << destination << "->" << oldCopy << QFile::copy(destination, oldCopy);
        emit message(QStringLiteral("Patching %1").arg(m_Entry.installedName()));
        addOperation(new FileTaskSpecification_patch(&m_Journal, oldCopy, patchFile, destination, this, 0.8),
                     m_Entry.sha512);
    } else if (m_Entry.hasTargetName()) {
        if (QFileInfo(source).suffix() == QLatin1String("_lzma2_"))
            addOperation(new FileUnpackTaskSpecification_lzma2(&m_Journal, source, destination, this, 0.8),
                         m_Entry.sha512);
        else
            addOperation(new FileUnpackTaskSpecification_zip(&m_Journal, source, destination, this, 0.8),
                         m_Entry.sha512);
    } else {
        // A plain file replaces what is installed like any other entry, and is checked against its
        // line's digest: the installed file must be exactly what the signed product ini lists.
        addOperation(new FileCopyTaskSpecification(&m_Journal, source, destination, this, 0.8, true),
                     m_Entry.finalSha512(m_Entry.downloadSha512));
    }
    state = Running;
    startSubtasks();
}

void FileReplaceTaskSpecification::addOperation(SlowFileOpSpecification *operation, const QString &sha512)
{
    // A program gets its permissions before it takes its installed name: an update killed right
    // after the rename leaves a program that runs, and a later run sees nothing left to do.
    if (isProgram(destinationPath()))
        operation->setFinalPermissions(programPermissions());
    operation->setDeferredMove(m_Batch != nullptr);
    // Unpack and digest in one job: the check then gives its verdict without a second hand-off.
    operation->setHashResult(true);
    m_Operation = operation;
    addSubTask(operation);
    // The check reads the result where it is, staged or in place; its texts name the destination.
    auto *check = new CheckSignatureTaskSpecification(destinationPath(), sha512, true, this, 0.2);
    connect(operation, &TaskSpecification::finished, check, [operation, check] {
        check->m_ReadPath = operation->resultPath();
        check->m_KnownDigest = operation->resultDigest();
    });
    addSubTask(check);
}

void FileReplaceTaskSpecification::subtasksDone()
{
    StagedFile staged;
    if (combinedState() == Finished) {
        m_ListJournal->append(m_Journal);
        m_Journal.clear();
        if (m_Batch && m_Operation->takeStaged(&staged))
            m_Batch->append(staged);
        else
            makeSingleFileExecutable(m_Config->m_installDir + QLatin1Char('/') + m_Entry.installedName());
        TestHooks::step("installed");
    } else {
        if (m_Operation)
            m_Operation->discardStaged();
        m_Journal.rollbackAll(this);
    }
    // The copy of the installed file only fed the patch.
    if (m_Entry.hasTargetName() && m_Entry.isPatch())
        QFile::remove(oldCopyPath());
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::isProgram(const QString &path)
{
    static const QStringList programs{QStringLiteral("mv3client_linux_x86"),    QStringLiteral("mv3client_linux_amd64"),
                                      QStringLiteral("mv3client_runscript.sh"), QStringLiteral("update"),
                                      QStringLiteral("crash_upload"),           QStringLiteral("addon_setup"),
                                      QStringLiteral("QtWebEngineProcess")};
    static const QStringList librarySuffixes{QStringLiteral("so"), QStringLiteral("so.0"), QStringLiteral("so.1"),
                                             QStringLiteral("so.4"), QStringLiteral("so.5")};
    const QFileInfo info(path);
    return programs.contains(info.fileName()) || librarySuffixes.contains(info.completeSuffix());
}

QFileDevice::Permissions FileReplaceTaskSpecification::programPermissions()
{
    // Executable for everyone, writable only by the owner: nobody else may swap a program the
    // player runs.
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
           QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    qDebug() << "Executable check" << path << QFileInfo(path).fileName() << QFileInfo(path).completeSuffix();
    if (!isProgram(path))
        return;
    QFile::setPermissions(path, programPermissions());
    qDebug() << "Set executable flag on" << path;
}

void FileReplaceTaskSpecification::reset()
{
    if (m_Operation)
        m_Operation->discardStaged();
    m_Operation = nullptr;
    deleteSubTasks();
    m_Journal.rollbackAll(this);
    ComposedTaskSpecification::reset();
}
