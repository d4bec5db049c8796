// Declares PreflightCheck: whether the disks can hold an update and the player may write every path it touches.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

class UpdatePlan;

// Run once the plan is known and before anything is fetched: a full disk or a folder the player
// may not write would otherwise stop the update half-way, after minutes of downloading.
class PreflightCheck
{
public:
    // The file system holding a path: its identity, the bytes an unprivileged writer may still
    // use, and the size files are allocated in.
    struct Volume {
        quint64 device = 0;
        quint64 freeBytes = 0;
        quint64 blockSize = 4096;
    };
    using VolumeProbe = std::function<bool(const QString &path, Volume *volume)>;
    using WritableProbe = std::function<bool(const QString &path)>;

    PreflightCheck(const QString &tempDir, const QString &installDir, bool clientUpdate);

    void setVolumeProbe(const VolumeProbe &probe) { m_VolumeProbe = probe; }
    void setWritableProbe(const WritableProbe &probe) { m_WritableProbe = probe; }

    // Empty when the update may start; otherwise the text saying what is short or not writable.
    QString check(const UpdatePlan &plan);

    // What the update adds at its peak, by file system, as computed by the last check().
    quint64 tempNeeds() const { return m_TempNeeds; }
    quint64 installNeeds() const { return m_InstallNeeds; }

    static bool volumeOf(const QString &path, Volume *volume);
    static bool isWritable(const QString &path);
    // "1.5 GiB" in the player's language.
    static QString bytesText(quint64 bytes);
    // Needed and free as shown to the player: exact when the short form would show them alike.
    static QStringList figures(quint64 needed, quint64 free);

private:
    QString spaceProblem(const UpdatePlan &plan);
    QString firstUnwritable(const UpdatePlan &plan);
    // The path or the folder that keeps the player from creating, replacing or deleting path;
    // empty when nothing does.
    QString blockerOf(const QString &path);
    bool writable(const QString &path);

    QString m_TempDir;
    QString m_InstallDir;
    bool m_ClientUpdate;
    VolumeProbe m_VolumeProbe;
    WritableProbe m_WritableProbe;
    QHash<QString, bool> m_Writable;
    quint64 m_TempNeeds = 0;
    quint64 m_InstallNeeds = 0;
};
