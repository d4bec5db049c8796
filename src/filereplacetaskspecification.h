// Declares FileReplaceTaskSpecification: one planned file installed by patch, unpack or copy, then checked.
#pragma once

#include "composedtaskspecification.h"
#include "rollback.h"
#include "stagedfile.h"
#include "updateplan.h"

#include <QFileDevice>

class Configuration;
class SlowFileOpSpecification;

class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *listJournal, Configuration *config,
                                 QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // Hands a successful entry's journal to the list, or undoes a failed entry's own changes.
    void subtasksDone() override;

    void makeSubtasksAndStart();
    // The entry's new file is left staged and, once checked, handed to batch, whose owner flushes
    // and moves every staged file of the step at once. Without a batch it is moved at once.
    void setBatch(QList<StagedFile> *batch) { m_Batch = batch; }
    // Programs and shared libraries of the installation get 0755.
    static void makeSingleFileExecutable(const QString &path);
    static bool isProgram(const QString &path);
    static QFileDevice::Permissions programPermissions();

    QString sourcePath() const;
    QString destinationPath() const;
    QString oldCopyPath() const;

private:
    // The operation, then the check of its result against sha512.
    void addOperation(SlowFileOpSpecification *operation, const QString &sha512);

    ReplaceEntry m_Entry;
    RollbackDataList *m_ListJournal;
    RollbackDataList m_Journal;
    Configuration *m_Config;
    QList<StagedFile> *m_Batch = nullptr;
    SlowFileOpSpecification *m_Operation = nullptr;
};
