// Declares UpdateSelfFileTaskSpecification, which builds one file of the new updater and checks it.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;

class UpdateSelfFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfFileTaskSpecification(const ReplaceEntry &entry, Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // A file that failed its check is removed, so no unchecked file of the new updater stays.
    void subtasksDone() override;

    QString outputPath() const;

private:
    ReplaceEntry m_Entry;
    Configuration *m_Config;
};
