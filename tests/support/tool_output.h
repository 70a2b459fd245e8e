#pragma once
// Runs an outside tool of the test machine (pdftotext, zbarimg, ...) and gives what it printed.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tavix::testsupport {

// The tool's standard output, or "" when it failed or took more than a minute.
inline QString toolOutput(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace tavix::testsupport
