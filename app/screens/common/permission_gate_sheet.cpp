/*
 * Builds the overlay that asks for missing permissions and turns the way it closes into a bool.
 * missing_ drives what is shown: rebuild() derives the texts, colours, foot button and rows from
 * it, and recheck() replaces it after asking EnforcementReadiness about its entries. A row's
 * button runs request(), which then polls through recheck(). The sheet's own ways out go through
 * finish(), while a dismissal by the host is noted in show(); both set closed_. The coroutines
 * hold a QPointer and test shown() after waiting, because the sheet may close or be deleted
 * meanwhile.
 */
#include "app/screens/common/permission_gate_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/common/sheet_kit.h"
#include "app/theme/colors.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/outlined_card.h"
#include "app/widgets/picker_kit.h"
#include "engine/async.h"
#include "engine/ui/future.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {
const QColor kAlert = QColor::fromRgba(0xFFE74C3C);
const QColor kAccent = QColor::fromRgba(0xFFFF6A3D);

// Lets a coroutine wait without blocking the event loop. The timer's lambda holds its own copy of
// the promise, as the local one is gone once this returns.
ui::Future<bool> delay(int ms) {
    ui::Promise<bool> p;
    QTimer::singleShot(ms, [p] { p.complete(true); });
    return p.future();
}

// The return after the switch serves a value outside the listed cases. With no default label,
// compilers can warn when an enumerator is added without an icon.
ui::IconGlyph iconOf(EnforcementPermission p) {
    switch (p) {
        case EnforcementPermission::accessibility:
            return icons::block;
        case EnforcementPermission::desktopProtection:
            return icons::shield;
        case EnforcementPermission::usageAccess:
            return icons::barChart;
        case EnforcementPermission::overlay:
            return ui::IconGlyph{0xe53b};
        case EnforcementPermission::notifications:
            return ui::IconGlyph{0xe7f4};
    }
    return icons::shield;
}

// A fixed-size disc in a 16 % tint of its colour, with the icon in full colour at half the size: a
// 40 px disc holds a 20 px icon. set() changes both in place, so the header can turn from alert to
// accent without a new widget.
class IconDisc : public QWidget {
  public:
    IconDisc(ui::IconGlyph icon, QColor colour, int size) : icon_(icon), colour_(colour), size_(size) {
        setFixedSize(size, size);
    }
    void set(ui::IconGlyph icon, QColor colour) {
        icon_ = icon;
        colour_ = colour;
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(colour_, 0.16));
        p.drawEllipse(QRectF(rect()));
        ui::paintIcon(p, QRectF(rect()), icon_, size_ * 0.5, colour_);
    }

  private:
    ui::IconGlyph icon_;
    QColor colour_;
    int size_;
};

// A row's button, as wide as its label plus 32 px, which leaves 16 px on either side of the
// centred text. sizeHint() measures with the font that paintEvent() draws with; change both
// together or the text may outgrow the pill. The label is painted rather than given to setText(),
// so the accessible name is set by hand.
class SmallPill : public QAbstractButton {
  public:
    SmallPill(const QString& label, QColor fill) : label_(label), fill_(fill) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFont f = TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 800}.font();
        return QSize(QFontMetrics(f).horizontalAdvance(label_) + 32, static_cast<int>(R::of(this).dp(34)));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? fill_ : colors::withAlpha(fill_, 0.5));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setFont(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 800}.font());
        p.setPen(Qt::black);
        p.drawText(rect(), Qt::AlignCenter, label_);
    }

  private:
    QString label_;
    QColor fill_;
};

// Shows a bare icon, so its accessible name is the one thing that tells a screen reader what it
// does.
class RoundClose : public QAbstractButton {
  public:
    RoundClose() {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Close"));
        setFixedSize(38, 38);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.9));
        p.drawEllipse(QRectF(rect()));
        ui::paintIcon(p, QRectF(rect()), icons::close, 18, TavixPalette::tavixOnSurface(this));
    }
};
}  // namespace

QString PermissionGateSheet::label(EnforcementPermission p) {
    switch (p) {
        case EnforcementPermission::accessibility:
            return QStringLiteral("App blocking");
        case EnforcementPermission::desktopProtection:
            return QStringLiteral("Device protection");
        case EnforcementPermission::usageAccess:
            return QStringLiteral("Screen time");
        case EnforcementPermission::overlay:
            return QStringLiteral("Display over other apps");
        case EnforcementPermission::notifications:
            return QStringLiteral("Notifications");
    }
    return {};
}

QString PermissionGateSheet::description(EnforcementPermission p) {
    switch (p) {
        case EnforcementPermission::accessibility:
            return QStringLiteral("Lets TAVIX notice a blocked app opening and close it.");
        case EnforcementPermission::desktopProtection:
            return QStringLiteral("Keeps blocking active through the TavixGuard service.");
        case EnforcementPermission::usageAccess:
            return QStringLiteral("Lets time limits know how long you have spent in an app.");
        case EnforcementPermission::overlay:
            return QStringLiteral("Shows the pause screen on top of a blocked app.");
        case EnforcementPermission::notifications:
            return QStringLiteral("Check-ins, reviews, and alerts when a rule starts or ends.");
    }
    return {};
}

// Decides more than colours: while one of these two is missing, the close and foot buttons answer
// false. If just the others are missing, the same buttons answer true.
bool PermissionGateSheet::isCritical(EnforcementPermission p) {
    return p == EnforcementPermission::accessibility || p == EnforcementPermission::desktopProtection;
}

// Lays out the parts once and leaves their wording and the rows to rebuild(), which runs again
// whenever the list of missing permissions is renewed.
PermissionGateSheet::PermissionGateSheet(std::vector<EnforcementPermission> missing, bool asDialog,
                                         QWidget* parent, QString decline)
    : KitWidget(parent), missing_(std::move(missing)), asDialog_(asDialog), decline_(std::move(decline)) {
    auto* l = new QVBoxLayout(this);
    // The sheet form needs more room at the top because paintEvent() draws its handle there, from
    // 10 to 14 px.
    l->setContentsMargins(20, asDialog_ ? 18 : 26, 20, 14);
    l->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    headerIcon_ = new IconDisc(icons::lock, kAlert, 40);
    title_ = new KitText(QString(), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(19), 800, 0, 0,
                         TavixPalette::tavixOnSurface(w)};
    });
    title_->setAlignment(Qt::AlignCenter);
    title_->setMaxLines(1);
    close_ = new RoundClose();
    // The answer is worked out at the click, not here, since missing_ may have shrunk by then.
    connect(close_, &QAbstractButton::clicked, this, [this] { finish(!anyCritical()); });
    header->addWidget(headerIcon_);
    header->addWidget(title_, 1);
    header->addWidget(close_);
    l->addLayout(header);
    bodyText_ = new KitText(QString(), [](const QWidget* w) { return sheetSecondaryStyle(w, 14, 500); });
    bodyText_->setWordWrap(true);
    l->addWidget(bodyText_);
    rowsCard_ = new OutlinedCard(18);
    rows_ = new QVBoxLayout(rowsCard_);
    rows_->setContentsMargins(14, 6, 14, 6);
    rows_->setSpacing(0);
    l->addWidget(rowsCard_);
    l->addStretch(1);
    // Has no label yet: it marks the place in the layout where rebuild() puts the worded button.
    foot_ = new TextAction(QString(), QColor(), std::nullopt, nullptr);
    l->addWidget(foot_);
    connect(foot_, &QAbstractButton::clicked, this, [this] { finish(!anyCritical()); });
    rebuild();
    // A permission may be granted while another window is in front, so a return to the app asks
    // again. With this as the context object, Qt drops the connection when the sheet is destroyed.
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this,
            [this] { fireAndForget(recheck(), "[Permissions] recheck"); });
}

PermissionGateSheet::~PermissionGateSheet() = default;

// An empty list gives false, so finish(!anyCritical()) answers true once nothing is missing.
bool PermissionGateSheet::anyCritical() const {
    return std::any_of(missing_.begin(), missing_.end(), isCritical);
}

QColor PermissionGateSheet::headerColour() const {
    return anyCritical() ? kAlert : kAccent;
}

QString PermissionGateSheet::titleText() const {
    return title_->text();
}

// Finds the button among the rows of the last rebuild(), or gives null if the permission has no
// row. Ask again after a rebuild rather than keeping the pointer, since the rows are replaced.
QAbstractButton* PermissionGateSheet::buttonFor(EnforcementPermission permission) const {
    for (const auto& [p, b] : buttons_)
        if (p == permission) return b;
    return nullptr;
}

void PermissionGateSheet::rebuild() {
    const bool critical = anyCritical();
    title_->setText(critical ? QStringLiteral("Blocking needs permission") : QStringLiteral("Almost there"));
    // The header declares this member as a plain QWidget because IconDisc is local to this file;
    // the constructor stores an IconDisc in it, which is what makes the cast valid.
    static_cast<IconDisc*>(headerIcon_)->set(critical ? icons::lock : icons::checkCircle, headerColour());
    bodyText_->setText(
        critical ? QStringLiteral("Turn these on so TAVIX can actually block apps this session.")
                 : QStringLiteral("Your session is saved and will enforce. These make it work better."));
    auto* foot = static_cast<TextAction*>(foot_);
    auto* l = static_cast<QVBoxLayout*>(layout());
    const int idx = l->indexOf(foot);
    // The foot button is replaced rather than relabelled. The new one goes in at the old one's
    // index, so it takes the same place.
    auto* fresh =
        new TextAction(critical ? decline_ : QStringLiteral("Done"), QColor(), std::nullopt, nullptr);
    connect(fresh, &QAbstractButton::clicked, this, [this] { finish(!anyCritical()); });
    l->insertWidget(idx, fresh);
    // Deletion waits for the event loop, so the old button is hidden first; otherwise both would
    // show until then.
    foot->hide();
    foot->deleteLater();
    foot_ = fresh;

    clearLayout(rows_);
    buttons_.clear();
    // Critical permissions come first, and each group keeps the order of missing_. For example,
    // notifications, accessibility, overlay becomes accessibility, notifications, overlay.
    std::vector<EnforcementPermission> order;
    for (auto p : missing_)
        if (isCritical(p)) order.push_back(p);
    for (auto p : missing_)
        if (!isCritical(p)) order.push_back(p);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto perm = order[i];
        if (i > 0) rows_->addWidget(sheetDivider());
        auto* row = new QWidget();
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 10, 0, 10);
        h->setSpacing(12);
        const QColor c = isCritical(perm) ? kAlert : kAccent;
        h->addWidget(new IconDisc(iconOf(perm), c, 40), 0, Qt::AlignTop);
        auto* col = new QVBoxLayout();
        col->setSpacing(2);
        col->addWidget(
            new KitText(label(perm), [](const QWidget* w) { return sheetLabelStyle(w, 15, 800); }));
        auto* desc =
            new KitText(description(perm), [](const QWidget* w) { return sheetSecondaryStyle(w, 13); });
        desc->setWordWrap(true);
        desc->setMaxLines(2);
        col->addWidget(desc);
        h->addLayout(col, 1);
        auto* btn = new SmallPill(
            perm == EnforcementPermission::notifications ? QStringLiteral("Allow") : QStringLiteral("Enable"),
            c);
        // perm is captured by value because the click comes long after the loop variable is gone.
        connect(btn, &QAbstractButton::clicked, this,
                [this, perm] { fireAndForget(request(perm), "[Permissions] request"); });
        h->addWidget(btn, 0, Qt::AlignVCenter);
        buttons_.emplace_back(perm, btn);
        rows_->addWidget(row);
    }
    // With nothing missing there are no rows, and the card would stand empty.
    rowsCard_->setVisible(!order.empty());
    // The preferred height depends on the rows, so the surrounding layout has to ask for it again.
    // The repaint is needed as well, because paintEvent() tints the top with headerColour().
    updateGeometry();
    update();
}

// Turns false as soon as closed_ is set, even if the widget still exists, so a coroutine that
// wakes up late stops there.
bool PermissionGateSheet::shown() const {
    return !closed_ && ui::OverlayHost::isInOverlay(this);
}

// closed_ is set before the close call, so a second click, or anything the call sets off, returns
// at once and the first answer stands.
void PermissionGateSheet::finish(bool result) {
    if (closed_) return;
    closed_ = true;
    ui::OverlayHost::close(this, QVariant(result));
}

// Collects the result in a local list and touches the members just once, after the last wait and
// the test that the sheet is still there.
QCoro::Task<> PermissionGateSheet::recheck() {
    QPointer<PermissionGateSheet> self(this);
    std::vector<EnforcementPermission> still;
    // Works on a copy: during a wait another recheck() may replace missing_, which would
    // invalidate the loop's iterators, or the sheet may be deleted.
    const auto asked = missing_;
    for (auto p : asked) {
        auto pending = EnforcementReadiness::isGranted(p);
        bool granted = false;
        try {
            granted = co_await pending;
        } catch (...) {
            // A check that throws counts as not granted, so its row stays and an error cannot
            // close the gate as if the permission were there.
            granted = false;
        }
        if (!granted) still.push_back(p);
    }
    if (!self || !self->shown()) co_return;
    self->missing_ = still;
    self->rebuild();
    // Once the last permission is in place, the gate answers true without a click.
    if (self->missing_.empty()) self->finish(true);
}

// Starts the grant, then gives it up to five rounds of 500 ms to take effect, with a recheck() in
// each. A grant that takes hold after 1.2 s is noticed in the third round, at 1.5 s plus the time
// the checks take. An error text ends the request without polling. If the rounds run out, the row
// stays and can be pressed again.
QCoro::Task<> PermissionGateSheet::request(EnforcementPermission permission) {
    QPointer<PermissionGateSheet> self(this);
    auto pending = EnforcementReadiness::request(permission);
    std::optional<std::string> error = co_await pending;
    if (!self || !self->shown()) co_return;
    if (error) {
        showTavixSnack(self, QString::fromStdString(*error));
        co_return;
    }
    for (int i = 0; i < 5; ++i) {
        if (!self || !self->shown()) co_return;
        auto awaited1 = delay(500);
        co_await awaited1;
        if (!self || !self->shown()) co_return;
        auto awaited2 = self->recheck();
        co_await awaited2;
        // Stops when this permission has left the list, even if others are still missing; those
        // keep their rows.
        if (!self ||
            std::find(self->missing_.begin(), self->missing_.end(), permission) == self->missing_.end())
            co_return;
    }
}

// Takes the layout's height, capped at 82 % of the window for a dialog and 90 % for a sheet: in a
// window 1000 px high, a sheet that wants 1100 px gets 900. Without a parent, window() is the gate
// itself, whose own height is no useful cap, so 844 is used and a sheet gets at most 759.
int PermissionGateSheet::heightForWidth(int w) const {
    const int h = layout() ? layout()->totalHeightForWidth(w) : 300;
    const QWidget* win = window();
    const double cap = (win && win != this ? win->height() : 844) * (asDialog_ ? 0.82 : 0.9);
    return static_cast<int>(std::min<double>(h, cap));
}

// Uses the same 560 that show() sets as the dialog's maximum width; keep the two in step.
QSize PermissionGateSheet::sizeHint() const {
    return QSize(560, heightForWidth(560));
}

void PermissionGateSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Moved in by half a pixel so that the 1 px outline lies on whole pixels inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(r, 20, 20);
    p.fillPath(path, TavixPalette::tavixPageBackground(this));
    // The clip keeps the tint inside the rounded corners. It is undone before the outline is
    // drawn, as it would cut off the outline's outer half.
    p.save();
    p.setClipPath(path);
    QLinearGradient g(0, 0, 0, 110);
    g.setColorAt(0, colors::withAlpha(headerColour(), 0.16));
    g.setColorAt(1, colors::withAlpha(headerColour(), 0));
    p.fillRect(QRectF(0, 0, width(), 110), g);
    p.restore();
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    // The painter has no brush at this point, so this strokes the outline without covering the
    // background.
    p.drawPath(path);
    if (!asDialog_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
        p.drawRoundedRect(QRectF((width() - 40) / 2.0, 10, 40, 4), 2, 2);
    }
}

QCoro::Task<bool> PermissionGateSheet::show(QWidget* context, std::vector<EnforcementPermission> missing,
                                            QString decline) {
    if (missing.empty()) co_return true;
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    // Without an overlay host the user cannot be asked, and that counts as a no.
    if (!host) co_return false;
    const bool dialog = host->hostWidget()->width() >= 720;
    ui::OverlayOptions o;
    if (dialog) {
        o = ui::OverlayOptions::dialog();
        o.maxWidth = 560;
        o.insetH = 32;
        o.insetV = 32;
        o.barrierDismissible = false;
    } else {
        o = ui::OverlayOptions::sheet();
        o.maxWidth = 0;
    }
    auto* gate = new PermissionGateSheet(std::move(missing), dialog, nullptr, std::move(decline));
    QPointer<PermissionGateSheet> guard(gate);
    ui::Future<QVariant> f = host->show(gate, o);
    // A dismissal by the host does not pass through finish(), so closed_ is set here too and
    // waiting coroutines see that the gate is gone. The guard covers a gate that has already been
    // deleted.
    f.then([guard](const std::optional<QVariant>&) {
        if (guard) guard->closed_ = true;
    });
    auto result = co_await f;
    // A missing result, or an invalid QVariant, gives false. A dismissal is therefore a no even
    // when just optional permissions were missing, unlike the close button.
    co_return result && result->toBool();
}

}  // namespace tavix
