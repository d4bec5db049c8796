// Defines ComposedTaskSpecification: child scheduling, progress sums and the combined end state.
#include "composedtaskspecification.h"

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), maxParallel(maxParallel)
{
    // Queued so that a child never starts inside the previous child's end notification.
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    deleteSubTasks();
}

void ComposedTaskSpecification::deleteSubTasks()
{
    // Both directions are disconnected before deleteLater, so a child not yet deleted can no
    // longer reach this task's slots, nor this task reach the child. Progress is then recounted
    // over the emptied list.
    for (TaskSpecification *child : qAsConst(m_Children)) {
        disconnect(child, nullptr, this, nullptr);
        disconnect(this, nullptr, child, nullptr);
        child->deleteLater();
    }
    m_Children.clear();
    m_Queue.clear();
    m_Running.clear();
    m_Index.clear();
    rebuildProgress();
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification *child : qAsConst(m_Children))
        child->reset();
    // Every child goes back into the queue in list order. m_Index stays valid because the list
    // itself does not change.
    m_Queue = m_Children;
    m_Running.clear();
    m_ChildStopped = false;
    m_DoneReported = false;
    rebuildProgress();
    TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    // done, total and speed are added to, not zeroed, so the caller's starting values count.
    downloading = false;
    for (TaskSpecification *child : qAsConst(m_Children)) {
        quint64 childDone = 0, childTotal = 0, childSpeed = 0;
        bool childDownloading = false;
        child->getDownloadStatus(childDone, childTotal, childSpeed, childDownloading);
        if (childDownloading)
            downloading = true;
        speed += childSpeed;
        // A child reporting total 0 adds only its speed. Children at 10/100 and 5/0 give 10/100.
        if (childTotal != 0) {
            done += childDone;
            total += childTotal;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // A composed task that is not running only records the request in the base and touches no
    // child.
    if (state != Running)
        return;
    // Copy: a child may end synchronously, and an overridden subtasksDone() may drop children.
    const QList<TaskSpecification *> children = m_Children;
    for (TaskSpecification *child : children)
        child->cancel();
}

void ComposedTaskSpecification::abort(TaskSpecification *other)
{
    // Reaches every child connected by connectSubTask through otherTaskCancelled.
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::subtasksDone()
{
    // Any state other than Canceled or Finished, Running included, ends as Failed.
    const TaskState s = combinedState();
    if (s == Canceled)
        setCanceled();
    else if (s == Finished)
        setFinished();
    else
        setFailed();
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification *child)
{
    connect(child, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(child, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(child, &TaskSpecification::error, this, &TaskSpecification::error);
    // The child is bound here: sender() walks every connected child, which is quadratic in total.
    connect(child, &TaskSpecification::updateProgress, this, [this, child](qreal) { noteProgress(child); });
    connect(child, &TaskSpecification::message, this, &TaskSpecification::message);
    // Named through this class: the slot is protected in the base.
    connect(this, &TaskSpecification::otherTaskCancelled, child, &ComposedTaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::addSubTask(TaskSpecification *child)
{
    // The index is the child's position in m_Children, which noteProgress uses to place it without
    // searching the list.
    m_Index.insert(child, m_Children.size());
    m_Children.append(child);
    m_Queue.append(child);
    connectSubTask(child);
    // Counts a child that was added with progress already set.
    noteProgress(child);
}

void ComposedTaskSpecification::startSubtasks()
{
    state = Running;
    // With maxParallel 3 and five queued children, three start signals are queued, and each later
    // end queues one more, so at most three run at once. An empty queue reports the end at once,
    // inside this call.
    const int n = qMin(maxParallel, m_Queue.size());
    if (n == 0) {
        m_DoneReported = true;
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

TaskSpecification::TaskState ComposedTaskSpecification::combinedState() const
{
    bool allFinished = true;
    bool anyCanceled = false;
    for (const TaskSpecification *child : m_Children) {
        // Failed outranks Canceled, which outranks Finished. Only while some child is unfinished
        // do a cancel request (Canceled) or a stopped child (Failed) decide, so two Finished
        // children and one never started child under a cancel request give Canceled.
        if (child->state == Failed)
            return Failed;
        if (child->state == Canceled)
            anyCanceled = true;
        if (child->state != Finished)
            allFinished = false;
    }
    if (anyCanceled)
        return Canceled;
    if (allFinished)
        return Finished;
    if (cancelRequested)
        return Canceled;
    if (m_ChildStopped)
        return Failed;
    return Running;
}

void ComposedTaskSpecification::onStartNextTask()
{
    // No child starts once the queue is empty, a child has stopped, or a cancel was requested. The
    // end is reported by the first call that finds nothing running, and m_DoneReported keeps it to
    // one report.
    if (m_Queue.isEmpty() || m_ChildStopped || cancelRequested) {
        if (m_Running.isEmpty() && !m_DoneReported) {
            m_DoneReported = true;
            subtasksDone();
        }
        return;
    }
    TaskSpecification *child = m_Queue.takeFirst();
    // Listed as running before execute, so a child that ends inside execute is removed again by
    // onSubTaskFinished.
    m_Running.append(child);
    child->execute();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    // Without a known sender every child is counted afresh.
    rebuildProgress();
    // nullptr is not in m_Index, so it maps to -1 and takes the rebuild branch once more before
    // the sum is set.
    noteProgress(nullptr);
}

void ComposedTaskSpecification::noteProgress(TaskSpecification *child)
{
    const int index = m_Index.value(child, -1);
    // Every index below m_SettledCount is already in m_SettledSum. A non-child maps to -1, which
    // is always below it.
    if (index < m_SettledCount) {
        // Not a child, or a finished one that moved after all: count everything afresh.
        rebuildProgress();
    } else if (child->doneFrac != 0) {
        // Only children with nonzero progress are kept, keyed by index, so the sum below runs in
        // list order.
        m_Moving[index] = child;
    } else {
        m_Moving.erase(index);
    }
    // The settled prefix advances over consecutive Finished children, moving each one's doneFrac
    // out of m_Moving and into m_SettledSum. A Finished child behind an unfinished one waits in
    // m_Moving.
    while (m_SettledCount < m_Children.size() && m_Children.at(m_SettledCount)->state == Finished) {
        m_SettledSum += m_Children.at(m_SettledCount)->doneFrac;
        m_Moving.erase(m_SettledCount);
        ++m_SettledCount;
    }
    // The prefix is added first and then the rest in index order, the same order as a full walk.
    // Children at 0.5, 0 and 0.25 give 0.5 + 0.25.
    qreal sum = m_SettledSum;
    for (const auto &moving : m_Moving)
        sum += moving.second->doneFrac;
    setProgress(sum);
}

void ComposedTaskSpecification::rebuildProgress()
{
    // Starts again with no settled prefix; the next noteProgress advances the prefix over the
    // leading Finished children.
    m_SettledCount = 0;
    m_SettledSum = 0;
    m_Moving.clear();
    for (int i = 0; i < m_Children.size(); ++i) {
        if (m_Children.at(i)->doneFrac != 0)
            m_Moving[i] = m_Children.at(i);
    }
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *child)
{
    // The end is not decided here: the queued start signal either starts the next child or, when
    // nothing runs, reports the end.
    m_Running.removeAll(child);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *child)
{
    m_Running.removeAll(child);
    // The first canceled child stops the whole run: the other children are told through
    // otherTaskCancelled, and onStartNextTask starts no more.
    if (!m_ChildStopped) {
        m_ChildStopped = true;
        emit otherTaskCancelled(child);
    }
    // Reported here because a cancel queues no start signal; the last running child to stop
    // decides.
    if (m_Running.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}
