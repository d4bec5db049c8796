// Declares FileUnpackTaskSpecification_lzma2, the task that restores a file from the compressed container.
#pragma once

#include "slowfileopspecification.h"

#include <cstdint>

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // journal may be null: nothing is journalled.
    FileUnpackTaskSpecification_lzma2(RollbackDataList *journal, const QString &source, const QString &target,
                                      QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;

    // Refuses content larger than this (a product ini is fetched before anything can vouch for it).
    void setMaxSize(quint64 maxSize) { m_MaxSize = maxSize; }

private:
    quint64 m_MaxSize = UINT64_MAX;
};
