// Declares PrePostInstallFunc, the worker that checks one install command's file and runs it.
#pragma once

#include "asyncfunc.h"

class Configuration;
struct InstallCommand;

class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand *command, const Configuration *config);

    bool run() override;

    static const int kStartTimeoutMs = 30000;
    static const int kRebootExitCode = 1010;

signals:
    void reboot_with_confirmation();

private:
    // The program to start: the command's file once it matches the plan's digest, unpacked first
    // when it is there in packed form; empty with *reason set when there is none to trust.
    QString verifiedProgram(QString *reason) const;

    const InstallCommand *m_command;
    const Configuration *m_config;
};
