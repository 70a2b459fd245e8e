// The pages and dialogs of the start sequence: the get-ready countdown, the set-up notice and the
// home-app set-up guide.
#include "app/screens/focus/setup_flow_pages.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "app/screens/focus/focus_view_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

using namespace focusview;

namespace {

// A full page over the screen (barrier-less), closed by itself or by back.
ui::Future<QVariant> showPage(QWidget* context, QWidget* page) {
    // Without an overlay host the page has nowhere to go, so it is deleted here and a
    // default-constructed future is returned. A caller must therefore not use the page pointer
    // after this call.
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host) {
        delete page;
        return {};
    }
    ui::OverlayOptions o;
    // The page covers the full screen and paints its own background, so the barrier behind it
    // stays transparent. Since the barrier does not dismiss it, the page needs its own way to end,
    // through closeTavixOverlay().
    o.kind = ui::OverlayOptions::Kind::FullScreen;
    o.barrierColor = Qt::transparent;
    o.barrierDismissible = false;
    return host->show(page, o);
}

// Base for pages that fill themselves with a vertical gradient. The accent is mixed at 10% into
// the page background for the top colour, and the bottom is the plain background, so both ends
// follow the current theme. The colours are looked up at each paint and nothing is stored.
class PageBackground : public KitWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        const QColor bg = TavixPalette::tavixPageBackground(this);
        g.setColorAt(0, colors::composite(colors::withAlpha(colors::accent(), 0.10), bg));
        g.setColorAt(1, bg);
        p.fillRect(rect(), g);
    }
};

// Counts down from 3 and then closes itself with the result true. At the unscaled interval the
// ticks show 2 after one second and 1 after two, and the third tick closes the page, so each
// number stands for one full interval. The timer is a child of the page and the page is the
// context of the connection, so a page destroyed early gets no further ticks.
class CountdownPage : public PageBackground {
  public:
    CountdownPage(std::int64_t minutes, const QString& label) {
        setObjectName(QStringLiteral("getReadyCountdown"));
        auto* col = new QVBoxLayout(this);
        col->addStretch(1);
        auto* ready = new KitText(QStringLiteral("GET READY"), [](const QWidget* w) {
            return Theme::of(w).textTheme.labelLarge.withSize(R::of(w).sp(13)).withSpacing(1.4).withWeight(800).withColor(colors::accent());
        });
        ready->setAlignment(Qt::AlignHCenter);
        // This first text has to match the start value of remaining_, because the label is not
        // written again until the first tick.
        count_ = new KitText(QStringLiteral("3"), [](const QWidget* w) {
            return Theme::of(w).textTheme.displayLarge.withSize(R::of(w).sp(96)).withWeight(900).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        count_->setAlignment(Qt::AlignHCenter);
        // 25 minutes with the label Reading gives "25m focus - Reading". The label goes in last,
        // so a percent sign followed by a digit inside it is not taken for a placeholder.
        auto* what = sheetText(QStringLiteral("%1m focus - %2").arg(minutes).arg(label), &TextTheme::titleMedium, 700, false);
        what->setAlignment(Qt::AlignHCenter);
        auto* note = sheetText(QStringLiteral("Close what you don't need. TAVIX is about to take over."),
                               &TextTheme::bodyMedium, 0, true);
        note->setAlignment(Qt::AlignHCenter);
        // The casts give the braced list a single element type, which the loop needs to deduce it.
        for (QWidget* w : {static_cast<QWidget*>(ready), static_cast<QWidget*>(count_), static_cast<QWidget*>(what),
                           static_cast<QWidget*>(note)})
            col->addWidget(w);
        col->addStretch(1);
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] {
            if (remaining_ > 1) {
                --remaining_;
                count_->setText(QString::number(remaining_));
                return;
            }
            // Stopped before closing, so that a page that lives on for a moment while its overlay
            // goes away does not tick again and close a second time.
            timer_->stop();
            closeTavixOverlay(this, QVariant(true));
        });
        // The interval passes through timerMs(), so the real pace is whatever it makes of 1000 ms.
        timer_->start(ui::MediaInfo::instance().timerMs(1000));
    }
    int remaining_ = 3;
    KitText* count_;
    QTimer* timer_;
};

}  // namespace

namespace FocusSetupFlow {
// The future yields true when the count has run out. If the context has no overlay host, the page
// is dropped and no countdown takes place.
ui::Future<QVariant> showGetReadyCountdown(QWidget* context, std::int64_t minutes, const QString& label) {
    return showPage(context, new CountdownPage(minutes, label));
}

// The builder captures message and title by value, because it must not depend on the caller's
// references still being valid when the dialog is built. CONTINUE closes the dialog without
// passing a result, so the future tells that it ended and carries no choice.
ui::Future<QVariant> showSetupComplete(QWidget* context, const QString& message, const QString& title) {
    return showTavixDialog(context, [message, title] {
        auto* box = new KitWidget();
        box->setObjectName(QStringLiteral("setupComplete"));
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(22, 20, 22, 16);
        col->setSpacing(12);
        auto* head = new QHBoxLayout();
        auto* icon = new ui::IconView(icons::checkCircle, 18);
        icon->setColor(colors::successGreen());
        head->addWidget(icon);
        head->addWidget(sheetText(title, &TextTheme::titleMedium, 700, false), 1);
        col->addLayout(head);
        auto* msg = sheetText(message, &TextTheme::bodyMedium, 0, true);
        col->addWidget(msg);
        auto* ok = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CONTINUE"));
        QObject::connect(ok, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box); });
        col->addWidget(ok, 0, Qt::AlignRight);
        return wrapDialog(box);
    });
}

// Builds the numbered steps as the body of a scaffold and puts the two actions in its bottom bar.
// The back arrow, MAYBE LATER and OPEN HOME SETTINGS each close the page without passing a result,
// so a caller cannot tell from the future which one was pressed. The session is not started from
// here; the user presses Start again after returning.
ui::Future<QVariant> showSetupGuide(QWidget* context) {
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setSpacing(14);
    col->addWidget(sheetText(QStringLiteral("HOW TO ENABLE IT"), &TextTheme::labelMedium, 800, false, 11));
    const QStringList steps = {QStringLiteral("On the Default Home Apps page, choose TAVIX."),
                               QStringLiteral("If you are asked to confirm, select TAVIX again."),
                               QStringLiteral("Return to TAVIX and press Start again.")};
    for (int i = 0; i < steps.size(); ++i) {
        auto* row = new QHBoxLayout();
        auto* num = sheetText(QString::number(i + 1), &TextTheme::labelLarge, 800, false);
        // A fixed width for the number makes the step texts start at the same x, also where they
        // wrap.
        num->setFixedWidth(24);
        row->addWidget(num);
        row->addWidget(sheetText(steps[i], &TextTheme::bodyMedium, 0, false, 14), 1);
        col->addLayout(row);
    }
    col->addWidget(sheetText(
        QStringLiteral("After the settings page opens, finish the step there, then return to TAVIX and press "
                       "Start again."),
        &TextTheme::bodySmall, 0, true, 13));
    col->addStretch(1);
    auto* page = new ObsidianScaffold(QStringLiteral("SETUP REQUIRED"), QStringLiteral("Set TAVIX as Home"), body);
    page->setSubtitle(QStringLiteral("Minimalist mode works by making TAVIX the Home app during focus."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    QObject::connect(back, &QAbstractButton::clicked, page, [page] { closeTavixOverlay(page); });
    page->setLeading(back);
    auto* footer = new QWidget();
    auto* fl = new QVBoxLayout(footer);
    auto* open = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("OPEN HOME SETTINGS"));
    open->setFillColor(colors::accent());
    open->setFullWidth(true);
    QObject::connect(open, &QAbstractButton::clicked, page, [page] {
        // The guide closes before the settings page is requested, so it is not waiting on screen
        // when the user comes back. The request is not awaited, and nothing after the close
        // touches page.
        closeTavixOverlay(page);
        fireAndForget(TavixDeviceControlService::openDefaultHomeSettings(), "[Focus] home settings");
    });
    auto* later = new TavixButton(TavixButton::Kind::Text, QStringLiteral("MAYBE LATER"));
    QObject::connect(later, &QAbstractButton::clicked, page, [page] { closeTavixOverlay(page); });
    fl->addWidget(open);
    fl->addWidget(later, 0, Qt::AlignHCenter);
    page->setBottomBar(footer);
    return showPage(context, page);
}
}  // namespace FocusSetupFlow

}  // namespace tavix
