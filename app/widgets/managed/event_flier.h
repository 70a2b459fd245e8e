#pragma once
// The one-page A4 flier of a managed session: title, organisation, schedule, blocked apps and the
// session's QR code and code. Printed through the print dialog; where no printer is available it is
// saved as a PDF (Downloads, else the per-user share folder) and opened.
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/models/org_models.h"

class QPainter;

namespace tavix {

struct FlierContent {
    std::vector<std::string> blockedApps;
    std::string code;
    std::string orgName;
    std::vector<PolicyWindow> windows;
    std::string sessionId;
    std::string sessionName;
};

class EventFlier {
  public:
    // Prints, or saves and opens when printing cannot start. Errors of saving reach the caller.
    static QCoro::Task<> printFlier(std::vector<std::string> blockedApps, std::string code, std::string orgName,
                                    std::vector<PolicyWindow> windows, std::string sessionId,
                                    std::string sessionName);

    static QByteArray buildPdf(const FlierContent& content);
    // Paints the page onto a device whose coordinates are points of an A4 page (595.28 x 841.89).
    static void paintPage(QPainter& painter, const FlierContent& content);

    // "TAVIX-" + slug of the session name + "-flier".
    static std::string documentName(const std::string& sessionName);
    static std::string displayTitle(const FlierContent& content);
    static std::string prettyApp(const std::string& name);
    static std::string slug(const std::string& text);

    // Writes <folder>/<document name>.pdf (replacing it) and opens it; returns the file.
    static std::filesystem::path saveAndOpen(const QByteArray& pdf, const std::string& documentName);

    // How files and printing are reached (tests replace them): the opener of a saved file, and
    // whether a printer is available. Empty functions restore the system's.
    static void setOpener(std::function<void(const QUrl&)> opener);
    static void setPrinterCheck(std::function<bool()> available);
};

}  // namespace tavix
