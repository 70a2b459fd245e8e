/*
 * Builds a scrollable page for one of two legal texts, chosen once at construction. The wording
 * lives in static tables of title, body and optional bullets; the constructor walks the matching
 * table and turns each entry into a card, between an intro card and a contact card. The text
 * helpers hand KitText a style function instead of a finished style, so fonts and colours come
 * from the widget the function is given. Widgets are created without a parent and get one when
 * their layout is attached, so every piece has to end up in a layout or a surface.
 */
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

// Returns a reference to a table that lives until the program exits, so callers may iterate it
// without copying. Table order is display order. Both tables are built on the first call,
// whichever document is asked for, and reused afterwards.
const std::vector<LegalSectionData>& legalSections(LegalDocument document) {
    // An empty third field means the section has no bullets. Adjacent string literals are joined
    // with nothing between them, so each continued line has to end in its own space or two words
    // run together.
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
         "Rules, focus sessions and passes exist to help you focus. Blocking on this computer needs the TAVIX "
         "guard service, which you install yourself with the administrator password; it ends the programs you "
         "chose to block and blocks the sites you listed, and you can remove it at any time. Reminders use "
         "your desktop's notification service; turn them off in TAVIX settings or your desktop's settings.",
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
         "Depending on how you use the app, TAVIX may store, on this computer and in your account on the TAVIX "
         "server:",
         {"Your account: email, display name, profile preferences and onboarding answers. Your password is "
          "stored only as a one-way hash; email codes are stored hashed and expire after a few minutes.",
          "Your rules and lists: the programs and sites you block, their time windows, limits and passes.",
          "Your history: focus sessions with their durations, notes and reflections, daily statistics, "
          "streaks, XP and an activity log that includes blocked attempts.",
          "Focus Pool membership, invite codes, completed pool sessions and leaderboard data.",
          "Settings such as discipline mode, theme, daily goal and whether reminders are on."}},
        {"How data is used",
         "Data is used to run the app, enforce your rules, sync your account, show your progress, keep "
         "streaks and leaderboards, send the notifications you allow and restore your account after sign-in. "
         "When the server has a language model set up, the short texts of the \"ai\" function (weekly "
         "insight, mode suggestion, the line shown when you end a session early, the reflection question and "
         "its answer) are made by sending that model your name, the week's focus figures, your discipline "
         "mode, the session's task title and duration and your reflection answers. Without one, plain rules "
         "on the server write these texts and nothing leaves it.",
         {}},
        // Word joiners keep the path on one line.
        {"The TAVIX guard service",
         "Blocking runs through the TAVIX guard service, a background service with administrator (root) "
         "rights that you install yourself. While a rule, focus session or managed session blocks a program, "
         "the service ends that program's processes when they run under your account; it never ends system "
         "programs. Blocked sites are written to a marked TAVIX section of /\u2060etc/\u2060hosts, which the service "
         "rewrites when your lists change and removes when blocking ends. It keeps its copy of your blocking "
         "list on this computer and sends none of it anywhere.",
         {}},
        {"Window titles and program names",
         "The TAVIX program reads the name and window title of the program in front of you, to cover a "
         "blocked program with the shield and to count how long each program is used. It also lists the "
         "programs installed on this computer so you can choose what to block. Window titles are only shown "
         "on the shield and are never stored or sent; program names and usage minutes stay on this computer "
         "unless they are part of your rules, lists or a managed session.",
         {}},
        {"Cloud sync and sharing",
         "After sign-in, your profile, settings, rules, focus history, streaks, statistics and activity log "
         "sync to your account on the TAVIX server. Pool activity is shared with the pool's members for "
         "rankings and progress, and pool notices are passed to the push provider the server is set up with; "
         "without one they are not sent. If you enrol this computer in an organisation's managed mode, its "
         "device name, the names of the programs its sessions block and every attempt to open one of them "
         "are sent to that organisation's administrator while this computer is enrolled. Deleting your "
         "account removes your profile, rules, history, pool memberships, sign-ins and this computer's "
         "enrolments, but an organisation keeps the blocked attempts it recorded, shown to its "
         "administrators as \"Deleted member\" without your name or email, and a pool you created that "
         "has other members stays theirs under a new owner.",
         {}},
        {"Local data",
         "Some data stays on this computer in your user data folder, for speed, offline use, reminders and "
         "enforcement. Your server data is kept until you delete it or your account; a sign-in expires "
         "after 30 days (the server's default) unless you sign out sooner. Resetting local data may remove "
         "history that was never synced.",
         {}},
        {"Security and your choices",
         "Reasonable steps protect the information stored: connections to the server are encrypted and your "
         "sign-in is kept in your system keyring or an encrypted file. You can sign out, turn reminders off, "
         "leave pools or managed mode, remove the guard service, reset local data or delete your account at "
         "any time.",
         {}},
        {"Data sale",
         "Your personal data is not sold. Information is shared only as far as hosting, sign-in, cloud sync, "
         "notifications, the language model and the group and managed features you pick need it.",
         {}},
    };
    // Any value other than terms yields the privacy table. The constructor makes the same test for
    // the intro and the title, so a further document needs a change in both places.
    return document == LegalDocument::terms ? terms : privacy;
}

namespace {

// Section and contact headings share this style. The lambda captures nothing and reads the theme
// and the scaled size from the widget passed to it.
KitText* heading(const QString& text) {
    auto* t = new KitText(text, [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(18)).withWeight(700).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    // Without wrapping, a long title would set the minimum width of its card.
    t->setWordWrap(true);
    return t;
}

// The height is a line-height factor: 1.55 for running text, while bullets pass 1.45 to sit
// tighter.
KitText* paragraph(const QString& text, double height = 1.55) {
    // The height is captured by value, so the function stays valid after this call returns,
    // however long the KitText keeps it.
    auto* t = new KitText(text, [height](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodyMedium.withSize(R::of(w).sp(14))
            .withHeight(height)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    t->setWordWrap(true);
    return t;
}

// The round marker in front of a bullet. It has no signals or slots of its own, so it does without
// Q_OBJECT.
class BulletDot : public QWidget {
  public:
    // A fixed size keeps the layout from stretching the dot into an oval, since the ellipse fills
    // the whole widget rectangle.
    BulletDot() { setFixedSize(5, 5); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // An outline would be centred on the widget's edge and half cut off, leaving a ragged dot.
        p.setPen(Qt::NoPen);
        // The accent is read on each paint, so a changed accent shows at the next repaint.
        p.setBrush(colors::accent());
        p.drawEllipse(rect());
    }
};

// Stacks title, body and bullets in a plain widget and wraps that in a surface. The card comes
// back without a parent; the caller has to add it to a layout.
QWidget* sectionCard(const LegalSectionData& s) {
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    // With no automatic spacing, the gaps are just the explicit addSpacing calls.
    col->setSpacing(0);
    auto* title = heading(s.title);
    // The name is shared by all section titles and not given to the contact heading, so a lookup
    // by name finds one title per table entry.
    title->setObjectName(QStringLiteral("LegalSectionTitle"));
    col->addWidget(title);
    col->addSpacing(8);
    col->addWidget(paragraph(s.body));
    // Skipped entirely for a section without bullets, so its card ends right below the paragraph.
    // With five bullets the gaps add 10 + 5 * 6 = 40 pixels, including the 6 after the last one.
    if (!s.bullets.empty()) {
        col->addSpacing(10);
        for (const QString& b : s.bullets) {
            auto* row = new QHBoxLayout();
            row->setSpacing(10);
            auto* dotBox = new QVBoxLayout();
            // Lines the dot up with the first line of text: 7 above plus half of 5 puts its centre
            // at 9.5, and a 14 pixel font at 1.45 has a line about 20.3 high, with its middle near
            // 10.
            dotBox->setContentsMargins(0, 7, 0, 0);
            dotBox->addWidget(new BulletDot());
            // Takes the height left over when the text wraps; without it the dot would be centred
            // beside the whole bullet.
            dotBox->addStretch(1);
            row->addLayout(dotBox);
            auto* text = paragraph(b, 1.45);
            text->setObjectName(QStringLiteral("LegalBullet"));
            // The stretch gives the text all the width the dot leaves, and it wraps within that.
            row->addWidget(text, 1);
            // Only here do the dot and the text get a parent: until the row joins a layout that
            // belongs to a widget, they have none.
            col->addLayout(row);
            col->addSpacing(6);
        }
    }
    auto* card = new ObsidianSurface(body);
    card->setObjectName(QStringLiteral("LegalSection"));
    return card;
}

}  // namespace

// Builds everything once; the document cannot be changed later, so showing the other one takes a
// new LegalScreen.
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
              : QStringLiteral("This policy explains what TAVIX stores, why it stores it, and how its blocking "
                               "service on this computer works."))));
    col->addSpacing(16);
    // The entries are only read while the cards are built; each card is followed by a 14 pixel
    // gap, which also separates the last one from the contact card.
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
    // The two-argument arg() fills both places in one pass, so a percent sign in the first address
    // could not be taken for a placeholder. kSupportEmails needs at least two entries.
    cc->addWidget(paragraph(QStringLiteral("Questions, privacy requests, and support issues can be sent to %1, %2.")
                                .arg(QString::fromLatin1(kSupportEmails[0]), QString::fromLatin1(kSupportEmails[1]))));
    cc->addSpacing(12);
    auto* site = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("OPEN TAVIX WEBSITE"));
    site->setObjectName(QStringLiteral("LegalWebsite"));
    // With this screen as context, the connection ends when the screen is destroyed.
    connect(site, &QAbstractButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kProductWebsite))); });
    site->setIcon(icons::globe);  // inside the button, not floating beside its border
    auto* siteRow = new QHBoxLayout();
    siteRow->addWidget(site);
    // Keeps the button at its natural width on the left instead of spanning the card.
    siteRow->addStretch(1);
    cc->addLayout(siteRow);
    col->addWidget(new ObsidianSurface(contact));

    auto* scaffold = new ObsidianScaffold(QStringLiteral("LEGAL"),
                                          terms ? QStringLiteral("Terms of Service") : QStringLiteral("Privacy Policy"),
                                          body);
    scaffold->setSubtitle(QStringLiteral("Last updated: July 14, 2026"));
    scaffold->setScrollOnDesktop(true);  // the document is longer than any window
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setObjectName(QStringLiteral("LegalBack"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        // Looked up at click time, because the screen need not be attached to anything yet while
        // its constructor runs. With no router the click does nothing.
        ui::Router* router = ui::Router::of(this);
        if (!router) return;
        // When there is no earlier page to return to, for example if this screen was opened
        // directly, back leads to the settings page instead of being a dead button.
        if (router->canPop())
            router->pop();
        else
            router->go(QStringLiteral("/settings"));
    });
    scaffold->setLeading(back);
    auto* layout = new QVBoxLayout(this);
    // Zero margins let the scaffold fill the whole screen widget; adding it to this layout also
    // makes the screen its parent.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
}

}  // namespace tavix
