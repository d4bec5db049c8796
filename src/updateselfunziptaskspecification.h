// Declares UpdateSelfUnzipTaskSpecification, the first phase's step that builds the new updater in the temporary
// directory.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

#include <QList>

class Configuration;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry> *replacements, Configuration *config, QObject *parent,
                                     qreal weight);

    void execute() override;
    void reset() override;
    // Marks the new program executable, writes the temporary update.ini and copies the translations.
    void subtasksDone() override;

    void makeSubtasksAndStart();

    // Where the running updater's translations are taken from; its own folder's by default.
    static QString translationsSourceDir();

private:
    const QList<ReplaceEntry> *m_Replacements;
    Configuration *m_Config;
};
