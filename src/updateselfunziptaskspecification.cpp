// Defines UpdateSelfUnzipTaskSpecification: the new updater's files, its program mode, update.ini and translations.
#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "testhooks.h"
#include "updateinidata.h"
#include "updateselffiletaskspecification.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Only a pointer to the list is kept; the list must outlive this task, since the subtasks are
// built from it when execute() runs.
UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry> *replacements,
                                                                   Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_Replacements(replacements), m_Config(config)
{
}

QString UpdateSelfUnzipTaskSpecification::translationsSourceDir()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    // One file task per replacement with equal weight, so progress advances by the count of files,
    // not their size.
    for (const ReplaceEntry &entry : *m_Replacements)
        addSubTask(new UpdateSelfFileTaskSpecification(entry, m_Config, this, 1.0));
    state = Running;
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString program = m_Config->m_tempDir + QStringLiteral("/update");
    // Finished only when every file task, check included, succeeded.
    const bool checked = combinedState() == Finished;
    TestHooks::step("updater files built");
    qDebug() << "chmod +x" << program << QFileInfo::exists(program);
    // Only a program whose every file passed its check becomes runnable; others may read and run
    // it (the session directory itself is private) but never change it.
    if (checked && QFileInfo::exists(program))
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);

    // The temporary update.ini is written even when a file failed its check, in which case the
    // program was left without its execute bits. A failed write is reported, the task is marked
    // failed, and the translations are not copied.
    if (!UpdateIniData::modifyTempIni(m_Config->m_tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QStringLiteral(
            "Failed to write temp update.ini. The updater does not seem to have the required write permissions."));
        setFailed();
        return;
    }
    const QDir source(translationsSourceDir());
    const QString target = m_Config->m_tempDir + QStringLiteral("/translations");
    // Only regular files named update_*.qm are taken; an empty or missing source folder gives an
    // empty list and nothing is copied.
    const QStringList files = source.entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    // mkdir creates only the last level, so the temporary directory itself must already exist.
    if (!QFileInfo::exists(target))
        QDir().mkdir(target);
    for (const QString &name : files) {
        const QString from = source.absoluteFilePath(name);
        const QString to = target + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << from << to;
        // A file that is already there is kept, since QFile::copy would not overwrite it; copy
        // failures are not acted on.
        if (!QFileInfo::exists(to))
            QFile::copy(from, to);
    }
    TestHooks::step("updater ready");
    // The base class is called last, so the steps above finish before the composed result is
    // reported.
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // Deleting the subtasks keeps a later makeSubtasksAndStart() from adding a second set beside
    // the first.
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
