// Declares ReleasePlan: the update plan the updater would compile for one installation.
#pragma once

#include "updateplan.h"

#include <QString>
#include <QStringList>

#include <string>

class ReleasePlan
{
public:
    // Compiles the verified product ini at iniPath for installDir with the updater's own compiler.
    // scratchDir must be an empty private folder: the compiler treats it as the session's
    // temporary folder (and, for the updater, copies unchanged files into it).
    // The client's plan also sees the updater's product ini beside iniPath, as the second phase does.
    bool compile(const QString &iniPath, int clientUpdate, const QString &installDir, const QString &scratchDir,
                 std::string &error);

    const UpdatePlan &plan() const { return m_plan; }
    // Bytes the updater fetches: the sum of the planned downloads.
    quint64 downloadBytes() const;
    // One line per step, then a total line; every line of a step starts with two spaces and its kind.
    std::string text(const QString &iniName, const QString &installDir) const;

private:
    UpdatePlan m_plan;
    // The compiler's warnings, shown with the plan.
    QStringList m_messages;
};
