#pragma once
// A browser for tests of sign-in pages: opens a URL and follows every redirect by itself (on the
// event loop, without blocking), trusting the system's CAs plus an optional CA file. Keeps the
// addresses visited and the last page's text.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

namespace tavix::testsupport {

struct FakeBrowser {
    QNetworkAccessManager http;
    std::vector<std::string> visited;
    std::string lastPage;
    std::string caFile;
    // Rewrites each redirect target before it is followed.
    std::function<std::string(std::string)> rewrite = [](std::string u) { return u; };

    void open(const std::string& url) {
        visited.push_back(url);
        QNetworkRequest req(QUrl(QString::fromStdString(url)));
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!caFile.empty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            auto cas = tls.caCertificates();
            cas.append(QSslCertificate::fromPath(QString::fromStdString(caFile)));
            tls.setCaCertificates(cas);
            req.setSslConfiguration(tls);
        }
        QNetworkReply* reply = http.get(req);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            reply->deleteLater();
            const QByteArray location = reply->rawHeader("Location");
            if (!location.isEmpty()) {
                open(rewrite(location.toStdString()));
            } else {
                lastPage = reply->readAll().toStdString();
                if (lastPage.empty()) lastPage = "(error " + reply->errorString().toStdString() + ")";
            }
        });
    }
};

}  // namespace tavix::testsupport
