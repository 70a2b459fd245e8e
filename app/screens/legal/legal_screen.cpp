#include "app/screens/legal/legal_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/icon.h"
#include "engine/ui/router.h"

namespace tavix {

const std::vector<LegalSectionData>& legalSections(LegalDocument document) {
    static const std::vector<LegalSectionData> terms = {
        {"Use of TAVIX",
         "TAVIX is a productivity, focus and accountability tool. Use it lawfully and responsibly, do not harm "
         "other users and do not interfere with the service or its infrastructure.",
         {}},
        {"Accounts and sync",
         "You are responsible for keeping your account credentials safe and for the content you add. Some data "
         "stays on this device; some syncs to your account when cloud features are turned on.",
         {}},
        {"Focus features and permissions",
         "The Blocking, Minimalist and Both modes exist to help you focus. Phone permissions such as the "
         "accessibility service, usage access, alarms and notifications are only enabled by you and can be "
         "changed at any time in the system settings.",
         {}},
        {"Focus Pools and shared spaces",
         "In group features your display name, pool activity, completed sessions and leaderboard progress are "
         "visible to the members of the pool. Be respectful, and do not abuse invite codes, names, rankings or "
         "shared features.",
         {}},
        {"No guaranteed outcomes",
         "TAVIX supports focus and consistency, but it does not guarantee any personal, professional, "
         "educational, financial, health or behavioural outcome. Your choices and actions remain your "
         "responsibility.",
         {}},
        {"Changes and availability",
         "Features may change, be added, paused or removed. The app is provided as available, and uninterrupted "
         "operation is not guaranteed.",
         {}},
        {"Liability",
         "To the extent the law permits, TAVIX is provided without warranties and without liability for "
         "indirect, incidental or consequential damages.",
         {}},
    };
    static const std::vector<LegalSectionData> privacy = {
        {"Information TAVIX stores",
         "Depending on how you use the app, TAVIX may store:",
         {"Your account email, display name, profile preferences and onboarding choices.",
          "Tasks, goals, focus session notes, durations, completions, streaks, XP and progress statistics.",
          "Settings such as discipline mode, protection mode, bypass minutes, theme and blocked app choices.",
          "Focus Pool membership, invite codes, completed pool sessions and leaderboard data.",
          "Push notification tokens used for account or focus reminders when enabled."}},
        {"How data is used",
         "Data is used to run the app, sync your account, show your progress, keep streaks and leaderboards, "
         "send the notifications you allow and restore your account state after sign-in.",
         {}},
        {"Android Accessibility Service",
         "The accessibility service is used only when blocking features are enabled, to notice a blocked app "
         "opened during an active focus session and close it. It is never used to read messages, passwords, "
         "screen content, typed text or personal interactions.",
         {}},
        {"Installed apps and package visibility",
         "Installed app names and package identifiers are read so you can choose what to block and so the "
         "minimalist launcher can work. The list is used for focus controls only; it is not sold and not used "
         "for advertising.",
         {}},
        {"Cloud sync and sharing",
         "After sign-in, your profile, settings, focus history, streaks, statistics, activity logs and push "
         "tokens may sync to your account. Pool activity is shared with the pool for rankings and progress.",
         {}},
        {"Local data",
         "Some data stays on this device for speed, offline use, widgets, alarms and enforcement. Resetting "
         "local data may remove history that was never synced.",
         {}},
        {"Security and your choices",
         "Reasonable steps protect the information stored. You can sign out, change permissions, turn "
         "notifications off, leave pools or reset local data at any time.",
         {}},
        {"Data sale",
         "Your personal data is not sold. Information is shared only as far as hosting, sign-in, cloud sync, "
         "notifications and the group features you pick need it.",
         {}},
    };
    return document == LegalDocument::terms ? terms : privacy;
}

namespace {

KitText* heading(const QString& text) {
    auto* t = new KitText(text, [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(18)).withWeight(700).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    t->setWordWrap(true);
    return t;
}

KitText* paragraph(const QString& text, double height = 1.55) {
    auto* t = new KitText(text, [height](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodyMedium.withSize(R::of(w).sp(14))
            .withHeight(height)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    t->setWordWrap(true);
    return t;
}

class BulletDot : public QWidget {
  public:
    BulletDot() { setFixedSize(5, 5); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::accent());
        p.drawEllipse(rect());
    }
};

QWidget* sectionCard(const LegalSectionData& s) {
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* title = heading(s.title);
    title->setObjectName(QStringLiteral("LegalSectionTitle"));
    col->addWidget(title);
    col->addSpacing(8);
    col->addWidget(paragraph(s.body));
    if (!s.bullets.empty()) {
        col->addSpacing(10);
        for (const QString& b : s.bullets) {
            auto* row = new QHBoxLayout();
            row->setSpacing(10);
            auto* dotBox = new QVBoxLayout();
            dotBox->setContentsMargins(0, 7, 0, 0);
            dotBox->addWidget(new BulletDot());
            dotBox->addStretch(1);
            row->addLayout(dotBox);
            auto* text = paragraph(b, 1.45);
            text->setObjectName(QStringLiteral("LegalBullet"));
            row->addWidget(text, 1);
            col->addLayout(row);
            col->addSpacing(6);
        }
    }
    auto* card = new ObsidianSurface(body);
    card->setObjectName(QStringLiteral("LegalSection"));
    return card;
}

}  // namespace

LegalScreen::LegalScreen(LegalDocument document, QWidget* parent) : KitWidget(parent), document_(document) {
    setObjectName(QStringLiteral("LegalScreen"));
    const bool terms = document == LegalDocument::terms;
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new ObsidianSurface(paragraph(
        terms ? QStringLiteral("These terms explain how you can use TAVIX and what you are responsible for when "
                               "using the app.")
              : QStringLiteral("This policy explains what TAVIX stores, why it stores it, and how Android "
                               "protection permissions are used."))));
    col->addSpacing(16);
    for (const LegalSectionData& s : legalSections(document)) {
        col->addWidget(sectionCard(s));
        col->addSpacing(14);
    }
    auto* contact = new QWidget();
    auto* cc = new QVBoxLayout(contact);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(0);
    cc->addWidget(heading(QStringLiteral("Contact")));
    cc->addSpacing(8);
    cc->addWidget(paragraph(QStringLiteral("Questions, privacy requests, and support issues can be sent to %1, %2.")
                                .arg(QString::fromLatin1(kSupportEmails[0]), QString::fromLatin1(kSupportEmails[1]))));
    cc->addSpacing(12);
    auto* site = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("OPEN TAVIX WEBSITE"));
    site->setObjectName(QStringLiteral("LegalWebsite"));
    connect(site, &QAbstractButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kProductWebsite))); });
    auto* siteRow = new QHBoxLayout();
    auto* globe = new ui::IconView(icons::globe, 18);
    globe->setColor(colors::accent());
    siteRow->addWidget(globe);
    siteRow->addWidget(site);
    siteRow->addStretch(1);
    cc->addLayout(siteRow);
    col->addWidget(new ObsidianSurface(contact));

    auto* scaffold = new ObsidianScaffold(QStringLiteral("LEGAL"),
                                          terms ? QStringLiteral("Terms of Service") : QStringLiteral("Privacy Policy"),
                                          body);
    scaffold->setSubtitle(QStringLiteral("Last updated: July 14, 2026"));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setObjectName(QStringLiteral("LegalBack"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        ui::Router* router = ui::Router::of(this);
        if (!router) return;
        if (router->canPop())
            router->pop();
        else
            router->go(QStringLiteral("/settings"));
    });
    scaffold->setLeading(back);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
}

}  // namespace tavix
