// Declares PrePostInstallFunc, the worker that checks one install command's file and runs it.
#pragma once

#include "asyncfunc.h"

#include <memory>
#include <mutex>
#include <sys/types.h>

class Configuration;
struct InstallCommand;

class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand *command, const Configuration *config);

    // Shared by the task on the main thread and the worker: a cancel ends the running command
    // and everything it started (its process group), and no later command starts.
    class Stop
    {
    public:
        void request();
        bool requested();
        void started(pid_t group);
        void ended();

    private:
        std::mutex m_mutex;
        bool m_requested = false;
        pid_t m_group = 0;
    };

    bool run() override;
    void setStop(std::shared_ptr<Stop> stop) { m_stop = std::move(stop); }

    static const int kStartTimeoutMs = 30000;
    static const int kRebootExitCode = 1010;
    // How often a running command is reported as still running; tests shorten it.
    static int s_stillWaitingMs;

signals:
    void reboot_with_confirmation();

private:
    // The program to start: the command's file once it matches the plan's digest, unpacked first
    // when it is there in packed form; empty with *reason set when there is none to trust.
    QString verifiedProgram(QString *reason) const;

    const InstallCommand *m_command;
    const Configuration *m_config;
    std::shared_ptr<Stop> m_stop = std::make_shared<Stop>();
};
