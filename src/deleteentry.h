// Declares DeleteEntry, one installed path the update plan deletes.
#pragma once

#include <QList>
#include <QString>

// TODO: the update plan owns this record; keep one definition when the plan lands.
struct DeleteEntry {
    QString path; // relative to the installation directory
    bool recursive = false;
};
