// Declares FileReplaceTaskSpecification: one planned file installed by patch, unpack or copy, then checked.
#pragma once

#include "composedtaskspecification.h"
#include "rollback.h"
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
    // Programs and shared libraries of the installation get 0755.
    static void makeSingleFileExecutable(const QString &path);
    static bool isProgram(const QString &path);
    static QFileDevice::Permissions programPermissions();

    QString sourcePath() const;
    QString destinationPath() const;
    QString oldCopyPath() const;

private:
    void addOperation(SlowFileOpSpecification *operation);

    ReplaceEntry m_Entry;
    RollbackDataList *m_ListJournal;
    RollbackDataList m_Journal;
    Configuration *m_Config;
};
