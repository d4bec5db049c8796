// Declares FileReplaceListTaskSpecification, the step that installs every planned file and undoes all on failure.
#pragma once

#include "composedtaskspecification.h"
#include "rollback.h"
#include "stagedfile.h"
#include "updateplan.h"

#include <QList>

class Configuration;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Deletions are taken so that the deletion step never removes what this step installs; an
    // old entry of the other kind at an installed path, listed for deletion, is put aside here.
    FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replacements, QList<DeleteEntry> *deletions,
                                     Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // Undoes the whole step unless every child finished; otherwise flushes the staged files and
    // moves them into place on a pool thread, and on success drops the kept contents.
    void subtasksDone() override;

    void makeSubtasksAndStart();
    // The commands run after this step, from the temporary directory: their files stay there.
    void setLaterCommands(const QList<InstallCommand> *commands) { m_LaterCommands = commands; }

private:
    bool namesAreContained();
    bool clearInstalledPaths();
    bool putAside(const QString &relativePath);
    void discardStaged();
    void undoStep();
    // The packed downloads and patches the entries read, less those later commands still need.
    QStringList spentDownloads() const;

private slots:
    void onMoved(int count);
    void onBatchDone(bool ok);

private:
    const QList<ReplaceEntry> *m_Replacements;
    QList<DeleteEntry> *m_Deletions;
    RollbackDataList m_Journal;
    Configuration *m_Config;
    const QList<InstallCommand> *m_LaterCommands = nullptr;
    // Every entry's checked result, waiting under its staged name.
    QList<StagedFile> m_Staged;
};
