/*
 * Reduces what a user typed as a web site to a lower-case ASCII host name through successive cuts,
 * where the empty string is the single answer for every rejected input.
 */
#include "app/utils/domain.h"

#include "common/app_identity.h"

#include <QString>
#include <QUrl>

namespace tavix {

std::string normalizeDomain(std::string_view typed) {
    QString s = QString::fromUtf8(typed.data(), static_cast<qsizetype>(typed.size())).trimmed().toLower();
    if (s.isEmpty() || s.contains(QLatin1Char(' '))) return {};
    // The scheme goes before the cut at ":", which would otherwise leave just "https" of a full
    // URL.
    const qsizetype scheme = s.lastIndexOf(QLatin1String("://"));
    if (scheme >= 0) s = s.mid(scheme + 3);
    for (QLatin1Char cut : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char(':')}) {
        const qsizetype at = s.indexOf(cut);
        if (at >= 0) s.truncate(at);
    }
    if (s.startsWith(QLatin1String("www."))) s.remove(0, 4);
    if (!s.contains(QLatin1Char('.'))) return {};
    const QByteArray ace = QUrl::toAce(s);
    if (ace.isEmpty()) return {};
    std::string host = ace.toLower().toStdString();
    if (!IsValidHostName(host)) return {};
    return host;
}

}  // namespace tavix
