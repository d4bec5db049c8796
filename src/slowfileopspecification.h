// Declares SlowFileOpSpecification, a pool-thread file operation that journals what it creates.
#pragma once

#include "asynctaskspecification.h"
#include "stagedfile.h"

#include <QFileDevice>
#include <QString>

class RollbackDataList;

class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(RollbackDataList *journal, const QString &source, const QString &target,
                            const QString &failureMessage, QObject *parent, qreal weight);
    SlowFileOpSpecification(RollbackDataList *journal, const QString &source, const QString &auxiliary,
                            const QString &target, const QString &failureMessage, QObject *parent, qreal weight);

    // With a journal the worker writes a new file beside the target, which replaces the target by
    // one rename when the worker succeeded: the target is always either wholly old or wholly new.
    // An existing target's content is kept under a second name (journalled as a saved copy), so
    // undoing this operation's FILE_CREATE and then that rename puts the previous content back.
    void execute() override;
    void connectFunc(ASyncFunc *func) override;
    void runDone(bool res) override;
    // False for operations that must refuse an existing target (a plain copy); they leave it alone.
    virtual bool overwritesTarget() const;

    // Where the previous content of target is kept while the operation's result may be undone.
    static QString savedCopyPath(const QString &target);
    // Where the worker writes the new content of target before it is renamed into place.
    static QString stagingPath(const QString &target);
    // Whether fileName is one this operation gives a staged output or a kept previous content,
    // and of which file name (*base). An update killed half-way leaves such names behind.
    static bool isLeftoverName(const QString &fileName, QString *base);

    // Permissions the result gets before it takes the target's name (none: left as written).
    void setFinalPermissions(QFileDevice::Permissions permissions) { m_FinalPermissions = permissions; }

    // A staged result is left under its staged name, unsynced, for the caller to flush together
    // with others and move into place (takeStaged()); nothing is journalled for it here.
    void setDeferredMove(bool deferred) { m_DeferMove = deferred; }
    // Where the result is after a success: the staged file while it waits, else the target.
    QString resultPath() const;
    // Has the worker hash its result in its own job (see resultDigest()).
    void setHashResult(bool hash) { m_HashResult = hash; }
    // SHA-512 of the result at resultPath() after a success, lower-case hexadecimal; empty when
    // not asked for or not computed.
    QString resultDigest() const { return m_ResultDigest; }
    // Hands over a result that waits for its move; false when there is none.
    bool takeStaged(StagedFile *staged);
    // Removes a result that waits for its move, and its kept previous content.
    void discardStaged();

protected:
    RollbackDataList *m_Journal;
    QString m_Source;
    QString m_Auxiliary;
    // While createFunc() runs this is the path the worker is to write (the staging path when
    // one is used); at every other time it is the target itself.
    QString m_Target;
    QString m_FailureMessage;

private:
    void fail();
    bool keepPreviousContent();

    // Whether a failure leaves a partial target that this operation made and may remove.
    bool m_OwnsTarget = false;
    QString m_Staging;
    QString m_SavedCopy;
    bool m_DeferMove = false;
    // Set while a successful result waits under m_Staging.
    bool m_Waiting = false;
    QFileDevice::Permissions m_FinalPermissions;
    bool m_HashResult = false;
    QString m_ResultDigest;
};
