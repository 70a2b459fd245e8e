#pragma once
// The two fixed legal documents, terms of service and privacy policy, built into the app.
#include <QString>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

enum class LegalDocument { terms, privacy };

struct LegalSectionData {
    QString title;
    QString body;
    std::vector<QString> bullets;
};

const std::vector<LegalSectionData>& legalSections(LegalDocument document);
// The support addresses and the product web site the contact card names.
inline constexpr const char* kSupportEmails[] = {"support@tavix.app", "privacy@tavix.app"};
inline constexpr const char* kProductWebsite = "https://tavix.app";

class LegalScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit LegalScreen(LegalDocument document, QWidget* parent = nullptr);
    LegalDocument document() const { return document_; }

  private:
    LegalDocument document_;
};

}  // namespace tavix
