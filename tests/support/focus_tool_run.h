#pragma once
// Runs focus_tool (the test program that runs a focus session on real stores and may kill itself
// after its n-th write) as a second process of a test and gives how it ended.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <string>

#include "platform/paths.h"

namespace tavix::testsupport {

struct ToolRun {
    bool killed = false;  // it killed itself (or crashed)
    int exitCode = 0;
    std::string out, err;
};

// Fails the test when the tool does not start, or does not end within deadlineMs.
inline ToolRun runFocusTool(const QProcessEnvironment& env, const QStringList& args, int deadlineMs) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString((paths::executableDir() / "focus_tool").string()), args);
    EXPECT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
    EXPECT_TRUE(p.waitForFinished(deadlineMs)) << args.join(' ').toStdString();
    ToolRun r;
    r.killed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

}  // namespace tavix::testsupport
