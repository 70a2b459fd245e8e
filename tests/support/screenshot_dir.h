#pragma once
// Where screen tests save their pictures: $TAVIX_TEST_OUT/<area> (made when missing), or a folder
// under the system temporary folder when the variable is not set.
#include <QDir>
#include <QString>

namespace tavix::testsupport {

inline QString screenshotDir(const QString& area) {
    QString base = qEnvironmentVariable("TAVIX_TEST_OUT");
    if (base.isEmpty()) base = QDir::tempPath() + QStringLiteral("/tavix-test-out");
    const QString dir = base + QLatin1Char('/') + area;
    QDir().mkpath(dir);
    return dir;
}

}  // namespace tavix::testsupport
