// Declares ReleaseChecker: verifies a built version folder as the updater will read it.
#pragma once

#include "releaseini.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ReleaseChecker
{
public:
    struct Options {
        std::string versionDir;
        // DER RSAPublicKey the product inis must be signed with.
        QByteArray publicKey;
        // Release folders (or installations) that may hold the old contents patches apply to.
        std::vector<std::string> oldTrees;
        // Private folder for unpacked and patched results; emptied by the caller.
        std::string scratchDir;
        // An installation to show the updater's plan for; empty for none.
        std::string installedDir;
        unsigned threads = 0;
        bool progress = false;
        // Results an earlier check found right, by digest: "SERVED>RESULT" for a container or
        // gzip file, "PATCH+OLD>NEW" for a patch. The served file's digest is still checked.
        std::set<std::string> proven;
    };

    struct ProductReport {
        QString iniName;
        int fileLines = 0;
        int plainLines = 0;
        int patchLines = 0;
        int patchesApplied = 0;
        int deleteLines = 0;
        int commandLines = 0;
        ReleaseIni ini;
    };

    explicit ReleaseChecker(const Options &options);

    // False when anything is wrong; every problem found is in problems().
    bool run();
    const std::vector<std::string> &problems() const { return m_problems; }
    const std::vector<ProductReport> &reports() const { return m_reports; }
    // A human summary of the reports, one line per product, then the plans for the installation.
    std::string summary() const;

private:
    bool readProduct(const QString &iniName, ProductReport &report);
    void checkNames();
    void showPlan(const QString &iniName);
    void problem(const std::string &text);
    // The file of one of the old trees at path whose SHA-512 is sha512; empty when none is.
    std::string findOldContent(const std::string &path, const std::string &sha512);

    Options m_options;
    std::vector<ProductReport> m_reports;
    std::vector<std::string> m_problems;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_hashCache;
    std::string m_plans;
};
