// What a screen reader is told of overlays and announcements, through QAccessible: an open dialog
// or sheet is a modal dialog (an alert when it says so) named by its title with its message as
// description; announcements made in one turn are read as one by the window's notification node,
// which stays in reach while a dialog is open; a notice is announced by its host.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "engine/ui/accessibility.h"
#include "engine/ui/announce.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"
#include "test_util.h"

namespace tavix::ui {
namespace {

using testing::FastMotion;

struct ReaderFixture : ::testing::Test {
    FastMotion motion;
    QWidget window;
    OverlayHost* host = nullptr;
    void SetUp() override {
        installAccessibility();
        window.resize(640, 480);
        host = OverlayHost::install(&window);
        window.show();
    }
    // A content of two texts and a button.
    static QWidget* content(const QString& first, const QString& second) {
        auto* w = new QWidget();
        auto* l = new QVBoxLayout(w);
        l->addWidget(new PlainText(first));
        l->addWidget(new PlainText(second));
        l->addWidget(new QPushButton(QStringLiteral("OK")));
        return w;
    }
    // The reader's node of the frame around the open overlay.
    QAccessibleInterface* dialogNode() const {
        QWidget* c = host->topContent();
        return c ? QAccessible::queryAccessibleInterface(c->parentWidget()) : nullptr;
    }
};

TEST_F(ReaderFixture, AnOverlayIsAModalDialogNamedByItsTitleAndDescribedByItsMessage) {
    struct Case {
        const char* name;
        OverlayOptions options;
        std::function<void(QWidget*)> name_content;  // texts the content names itself
        QAccessible::Role role;
        const char* title;
        const char* message;
    };
    OverlayOptions told = OverlayOptions::sheet();
    told.title = QStringLiteral("New rule");
    told.message = QStringLiteral("Pick what it limits.");
    OverlayOptions alert = OverlayOptions::dialog();
    alert.title = QStringLiteral("Delete account?");
    alert.alert = true;
    const Case cases[] = {
        {"told by the options", told, nullptr, QAccessible::Dialog, "New rule", "Pick what it limits."},
        {"an alert without a message", alert, nullptr, QAccessible::AlertMessage, "Delete account?", ""},
        {"told by the content", OverlayOptions::dialog(),
         [](QWidget* c) {
             setDialogTexts(c, QStringLiteral("Sign out?"), QStringLiteral("Data stays."), true);
         },
         QAccessible::AlertMessage, "Sign out?", "Data stays."},
        {"untold: its first two texts", OverlayOptions::dialog(), nullptr, QAccessible::Dialog, "EYEBROW",
         "The first line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = content(QStringLiteral("EYEBROW"), QStringLiteral("The first line"));
        if (c.name_content) c.name_content(w);
        (void)host->show(w, c.options);
        QAccessibleInterface* node = dialogNode();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), c.role);
        EXPECT_EQ(node->text(QAccessible::Name).toStdString(), c.title);
        EXPECT_EQ(node->text(QAccessible::Description).toStdString(), c.message);
        EXPECT_TRUE(node->state().modal);
        host->dismissAll();
        QTest::qWait(1);
    }
    // The page's widgets are no dialog.
    EXPECT_NE(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Dialog);
}

TEST_F(ReaderFixture, AnnouncementsOfOneTurnAreReadAsOneAndStayInReachBehindADialog) {
    QSignalSpy said(&Announcements::instance(), &Announcements::announced);
    auto* inner = new QWidget(&window);
    announce(inner, QStringLiteral("Saved."));
    announce(&window, QStringLiteral("  Rule   paused. "));
    announce(inner, QStringLiteral("Saved."));  // said once
    announce(inner, QString());
    EXPECT_EQ(said.count(), 0) << "spoken before the turn ended";
    ASSERT_TRUE(said.wait(10000));
    ASSERT_EQ(said.count(), 1);
    EXPECT_EQ(said.at(0).at(0).value<QWidget*>(), &window);
    EXPECT_EQ(said.at(0).at(1).toString().toStdString(), "Saved. Rule paused.");
    QWidget* node = announcerOf(inner);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(isAnnouncer(node));
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(node);
    EXPECT_EQ(i->role(), QAccessible::Notification);
    EXPECT_EQ(i->text(QAccessible::Name).toStdString(), "Saved. Rule paused.");
    EXPECT_FALSE(i->state().invisible);
    EXPECT_FALSE(i->state().focusable);

    // With a dialog open the reader reaches only the dialog and the announcements.
    (void)host->show(content(QStringLiteral("Title"), QStringLiteral("Text")), OverlayOptions::dialog());
    announce(&window, QStringLiteral("Blocked."));
    ASSERT_TRUE(said.wait(10000));
    EXPECT_EQ(said.last().at(1).toString().toStdString(), "Blocked.");
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&window);
    QStringList reached;
    for (int k = 0; k < top->childCount(); ++k) {
        QAccessibleInterface* c = top->child(k);
        QObject* o = c->object();
        if (o && o->isWidgetType() && !static_cast<QWidget*>(o)->isAncestorOf(host->topContent()))
            reached << QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(' ') +
                           c->text(QAccessible::Name);
    }
    EXPECT_EQ(reached.join(QStringLiteral(", ")).toStdString(), "QWidget Blocked.");
}

TEST_F(ReaderFixture, ANoticeIsAnnouncedByItsHost) {
    auto* notices = new NoticeHost(&window);
    notices->setGeometry(window.rect());
    notices->show();
    QSignalSpy said(&Announcements::instance(), &Announcements::announced);
    auto* notice = new QWidget();
    notice->setAccessibleName(QStringLiteral("Signed out. Your data stays on this device."));
    notices->showNotice(notice);
    ASSERT_TRUE(said.wait(10000));
    EXPECT_EQ(said.last().at(1).toString().toStdString(), "Signed out. Your data stays on this device.");
}

}  // namespace
}  // namespace tavix::ui
