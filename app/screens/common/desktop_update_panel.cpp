/*
 * Shows the desktop update service's state in two widgets: a full panel with texts, progress and
 * buttons, and a rail card that swaps between a caller's fallback widget and a restart prompt.
 * Control runs in a loop: a click starts a service task without waiting for it, the service emits
 * changed, and rebuild() reads the status again and sets the widgets from it. The constructors
 * build the children first and call rebuild() last, because it writes to them. The service is held
 * through a QPointer, which turns null if the service is destroyed.
 */
#include "app/screens/common/desktop_update_panel.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "engine/async.h"
#include "engine/ui/icon.h"

namespace tavix {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString shortOf(const std::string& version) {
    return q(DesktopUpdateStatus::shortVersion(version));
}

// The square tap target of the narrow rail.
class RailRestartButton : public QAbstractButton {
  public:
    explicit RailRestartButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFocusRingRadius(this, 14);
    }
    void setAccent(const QColor& c) {
        accent_ = c;
        update();
    }
    QSize sizeHint() const override { return {52, 52}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The tile is 52 high and at most 52 wide, centred in the button. At width 72 it starts at
        // x = 10; at width 40 it shrinks to 40 wide and starts at 0.
        const double edge = std::min(width(), 52);
        QRectF box((width() - edge) / 2.0, (height() - 52) / 2.0, edge, 52);
        QPainterPath path;
        path.addRoundedRect(box, 14, 14);
        p.fillPath(path, colors::withAlpha(accent_, 0.16));
        ui::paintIcon(p, box, icons::refresh, 20, accent_);
    }

  private:
    QColor accent_ = colors::accent();
};

TextStyle titleStyle(const QWidget* w) {
    return Theme::of(w)
        .textTheme.titleSmall.withSize(R::of(w).sp(15))
        .withWeight(700)
        .withColor(TavixPalette::tavixOnSurface(w));
}

TextStyle bodyStyle(const QWidget* w) {
    return Theme::of(w)
        .textTheme.bodySmall.withSize(R::of(w).sp(13))
        .withHeight(1.4)
        .withColor(TavixPalette::tavixOnSurfaceVariant(w));
}

}  // namespace

TintTile::TintTile(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void TintTile::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void TintTile::setBorder(const QColor& border) {
    border_ = border;
    update();
}

void TintTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps a 1-wide border inside the widget: for a 40-wide tile the path
    // runs from 0.5 to 39.5 and the pen covers 0 to 40. Without it the outer half of the line
    // would be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, fill_);
    if (border_.alpha() > 0) {
        p.setPen(QPen(border_, 1));
        p.drawPath(path);
    }
}

// ---- Texts ----

QString DesktopUpdatePanel::ago(const DateTime& at, const DateTime& now) {
    // Each unit is truncated, not rounded: 119 seconds give 1 min, 50 hours give 2 d. A reading
    // later than now gives a negative count, which the first test turns into "just now".
    const std::int64_t seconds = (now.microsecondsSinceEpoch() - at.microsecondsSinceEpoch()) / 1'000'000;
    if (seconds < 60) return QStringLiteral("just now");
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60) return QStringLiteral("%1 min ago").arg(minutes);
    const std::int64_t hours = minutes / 60;
    if (hours >= 24) return QStringLiteral("%1 d ago").arg(hours / 24);
    return QStringLiteral("%1 h ago").arg(hours);
}

QString DesktopUpdatePanel::mb(std::int64_t bytes) {
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

// The first case that matches wins, so the order matters: a missing updater outranks whatever
// state is reported, and a running restart outranks a state that is still "ready". States not
// named here fall through to the up-to-date text at the end, unless installFailed() is set. An
// empty current version means unknown, and the titles that would show it have a wording without
// it.
DesktopUpdateTexts DesktopUpdatePanel::textsFor(const DesktopUpdateService& service, const DateTime& now) {
    const DesktopUpdateStatus& s = service.status();
    const bool known = !s.current.empty();
    const QString cur = shortOf(s.current);
    const QString avl = shortOf(s.available);
    const QString latest = QStringLiteral("You are on the latest version.");
    if (!service.updaterPresent())
        return {known ? QStringLiteral("TAVIX ") + cur : QStringLiteral("TAVIX for Linux"),
                QStringLiteral("Automatic updates start once the TavixGuard service runs on this computer.")};
    if (s.state == "unavailable")
        return {known ? QStringLiteral("TAVIX ") + cur : QStringLiteral("TAVIX"),
                QStringLiteral("Updates are not set up for this build.")};
    if (service.restarting() || s.state == "installing")
        return {QStringLiteral("Installing TAVIX ") + avl,
                QStringLiteral("TAVIX will open again in a few seconds.")};
    if (s.state == "checking")
        return {QStringLiteral("Checking for updates…"),
                known ? QStringLiteral("You have TAVIX ") + cur + QStringLiteral(".") : QString()};
    if (s.state == "downloading") {
        // Without a total there is no amount to compare with, so the sizes are left out instead of
        // showing "of 0.0 MB".
        if (s.total < 1)
            return {QStringLiteral("Downloading TAVIX ") + avl,
                    QStringLiteral("Only the changed parts are downloaded.")};
        return {QStringLiteral("Downloading TAVIX ") + avl,
                mb(s.downloaded) + QStringLiteral(" of ") + mb(s.total) +
                    QStringLiteral(" · only the changed parts are downloaded.")};
    }
    if (s.state == "ready")
        return {QStringLiteral("TAVIX ") + avl + QStringLiteral(" is ready"),
                QStringLiteral("Restart TAVIX to finish updating. It takes a few seconds.")};
    if (s.state == "installed") return {QStringLiteral("Updated to TAVIX ") + (known ? cur : avl), latest};
    if (s.state == "failed")
        return {known ? QStringLiteral("TAVIX ") + cur : QStringLiteral("Update not completed"),
                s.error.empty()
                    ? QStringLiteral("The last update check did not complete. TAVIX will try again.")
                    : q(s.error)};
    // Comes after the named states, so an install that failed shows only while the service is in
    // none of them; a new check or download replaces the message.
    if (service.installFailed())
        // The guard went back to its resting state without installing what it had accepted.
        return {QStringLiteral("Update not completed"),
                s.error.empty() ? QStringLiteral("The update was not installed. TAVIX will try again.")
                                : q(s.error)};
    QString body = latest;
    // The age is worked out when the texts are built, so it grows only with the next rebuild(). A
    // check five minutes back gives "You are on the latest version. Checked 5 min ago."
    if (s.checkedAt) body += QStringLiteral(" Checked ") + ago(*s.checkedAt, now) + QStringLiteral(".");
    return {known ? QStringLiteral("TAVIX ") + cur : QStringLiteral("TAVIX is up to date"), body};
}

// ---- Panel ----

DesktopUpdatePanel::DesktopUpdatePanel(QColor accent, DesktopUpdateService* service, QWidget* parent)
    : KitWidget(parent), accent_(accent), service_(service ? service : &DesktopUpdateService::instance()) {
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);

    auto* head = new QHBoxLayout();
    head->setSpacing(14);
    // The field is a plain QWidget pointer, but rebuild() casts it back to TintTile, so nothing
    // else may be stored in it.
    iconTile_ = new TintTile(10);
    iconTile_->setFixedSize(40, 40);
    auto* tileLayout = new QVBoxLayout(iconTile_);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    icon_ = new ui::IconView(icons::refresh, 20);
    icon_->setColor(accent_);
    tileLayout->addWidget(icon_, 0, Qt::AlignCenter);
    head->addWidget(iconTile_, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    title_ = new KitText(QString(), titleStyle);
    title_->setWordWrap(true);
    body_ = new KitText(QString(), bodyStyle);
    body_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(body_);
    head->addLayout(texts, 1);
    col->addLayout(head);

    bar_ = new ObsidianProgressBar(0, accent_, 6);
    col->addWidget(bar_);
    notes_ = new KitText(QString(), bodyStyle);
    notes_->setWordWrap(true);
    col->addWidget(notes_);

    restart_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Restart to update"));
    check_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Check for updates"));
    col->addWidget(restart_, 0, Qt::AlignLeft);
    col->addWidget(check_, 0, Qt::AlignLeft);
    connect(restart_, &QAbstractButton::clicked, this, [this] {
        // The task is started and not awaited; the panel follows its progress through the changed
        // signal. The QPointer test covers a click after the service has been destroyed.
        if (service_) fireAndForget(service_->restartToUpdate(), "[Update] restart");
    });
    connect(check_, &QAbstractButton::clicked, this, [this] {
        if (service_) fireAndForget(service_->checkNow(), "[Update] check");
    });

    surface_ = new ObsidianSurface(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(surface_);

    connect(service_, &DesktopUpdateService::changed, this, [this] { rebuild(); });
    rebuild();
}

void DesktopUpdatePanel::restyle() {
    rebuild();
}

// Sets texts, colours, visibility and buttons from the current reading, so it can be repeated at
// will without depending on what was shown before. If the service is gone, the panel keeps its
// last content.
void DesktopUpdatePanel::rebuild() {
    if (!service_) return;
    const DesktopUpdateService& s = *service_;
    const DesktopUpdateTexts t = textsFor(s, DateTime::now());
    title_->setText(t.title);
    body_->setText(t.body);
    body_->setVisible(!t.body.isEmpty());
    const bool ready = s.status().isReady();
    icon_->setGlyph(ready ? icons::download : icons::refresh);
    icon_->setColor(accent_);
    static_cast<TintTile*>(iconTile_)->setFill(colors::withAlpha(accent_, 0.14));
    const auto progress = s.status().progress();
    // The bar shows only while the status gives a progress value; a fraction above 1, such as
    // 1.02, is drawn as full.
    bar_->setVisible(progress.has_value());
    if (progress) bar_->setValue(std::min(1.0, *progress));
    const bool showNotes = ready && !s.status().notes.empty();
    notes_->setVisible(showNotes);
    if (showNotes) notes_->setText(QStringLiteral("What’s new: ") + q(s.status().notes));

    // At most one button is visible, since one needs ready and the other its opposite. With no
    // updater both are hidden, and the "unavailable" state hides the check button too.
    restart_->setVisible(s.updaterPresent() && ready);
    check_->setVisible(s.updaterPresent() && !ready && s.status().state != "unavailable");
    restart_->setFillColor(accent_);
    restart_->setTextColor(readableOn(accent_));
    restart_->setLabel(s.restarting() ? QStringLiteral("Restarting…") : QStringLiteral("Restart to update"));
    // Disabling the button while a restart runs keeps a second click from starting the task again;
    // the check button gets the same through isBusy().
    restart_->setEnabled(!s.restarting());
    check_->setTextColor(accent_);
    check_->setBorderColor(colors::withAlpha(accent_, 0.55));
    check_->setLabel(s.status().isBusy() ? QStringLiteral("Working…") : QStringLiteral("Check for updates"));
    check_->setEnabled(!s.status().isBusy());
}

TavixButton* DesktopUpdatePanel::actionButton() const {
    // isVisibleTo() asks whether the button would show if the panel did, so the answer holds
    // before the panel is on screen. The check button is also the answer when both are hidden.
    return restart_->isVisibleTo(const_cast<DesktopUpdatePanel*>(this)) ? restart_ : check_;
}

// ---- Rail card ----

DesktopUpdateRailCard::DesktopUpdateRailCard(bool expanded, QColor accent, QWidget* fallback,
                                             DesktopUpdateService* service, QWidget* parent)
    : KitWidget(parent),
      expanded_(expanded),
      accent_(accent),
      service_(service ? service : &DesktopUpdateService::instance()),
      fallback_(fallback) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Adding the fallback to the layout makes it a child of this card, which then deletes it along
    // with itself. It may be null, and then the card is empty while no update is ready.
    if (fallback_) layout->addWidget(fallback_);

    ready_ = new QWidget(this);
    auto* col = new QVBoxLayout(ready_);
    col->setContentsMargins(14, 14, 14, 14);
    col->setSpacing(8);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* icon = new ui::IconView(icons::download, 18);
    // No field keeps this icon; rebuild() finds it by this name, so the two strings must stay the
    // same.
    icon->setObjectName(QStringLiteral("readyIcon"));
    head->addWidget(icon);
    readyTitle_ = new KitText(QStringLiteral("Update ready"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleSmall.withSize(13).withWeight(700).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    head->addWidget(readyTitle_, 1);
    col->addLayout(head);
    readyLine_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(12).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    readyLine_->setWordWrap(true);
    col->addWidget(readyLine_);
    restart_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Restart to update"));
    restart_->setFullWidth(true);
    restart_->setHeightFn([](const QWidget*) { return 36.0; });
    col->addWidget(restart_);
    connect(restart_, &QAbstractButton::clicked, this, [this] {
        if (service_) fireAndForget(service_->restartToUpdate(), "[Update] restart");
    });
    layout->addWidget(ready_);

    auto* narrow = new RailRestartButton(this);
    narrow_ = narrow;
    narrow_->setFixedHeight(52);
    connect(narrow, &QAbstractButton::clicked, this, [this] {
        // The narrow button is not disabled during a restart, unlike the wide one, so the repeat
        // is stopped here.
        if (service_ && !service_->restarting())
            fireAndForget(service_->restartToUpdate(), "[Update] restart");
    });
    layout->addWidget(narrow_);

    connect(service_, &DesktopUpdateService::changed, this, [this] { rebuild(); });
    rebuild();
}

void DesktopUpdateRailCard::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    rebuild();
}

void DesktopUpdateRailCard::setAccent(QColor accent) {
    if (accent_ == accent) return;
    accent_ = accent;
    rebuild();
}

bool DesktopUpdateRailCard::showsFallback() const {
    // restarting() counts as well as ready, so the card stays up when the state moves on from
    // "ready" during the install. A destroyed service gives the fallback, and rebuild() relies on
    // that before it dereferences service_.
    return !service_ || !(service_->status().isReady() || service_->restarting());
}

void DesktopUpdateRailCard::restyle() {
    rebuild();
}

// Shows one of three faces: the fallback, the wide card when expanded, or the narrow button when
// not. The fallback case returns early, since the texts below need a live service.
void DesktopUpdateRailCard::rebuild() {
    const bool fallback = showsFallback();
    if (fallback_) fallback_->setVisible(fallback);
    ready_->setVisible(!fallback && expanded_);
    narrow_->setVisible(!fallback && !expanded_);
    if (fallback) {
        update();
        return;
    }
    const DesktopUpdateService& s = *service_;
    const QString avl = shortOf(s.status().available);
    readyLine_->setText(QStringLiteral("TAVIX ") + avl + QStringLiteral(" is downloaded."));
    if (auto* icon = ready_->findChild<ui::IconView*>(QStringLiteral("readyIcon"))) icon->setColor(accent_);
    restart_->setFillColor(accent_);
    restart_->setTextColor(readableOn(accent_));
    restart_->setLabel(s.restarting() ? QStringLiteral("Restarting…") : QStringLiteral("Restart to update"));
    restart_->setEnabled(!s.restarting());
    static_cast<RailRestartButton*>(narrow_)->setAccent(accent_);
    // Qt tooltips can take text for rich text; escaping shows the version string literally.
    narrow_->setToolTip((QStringLiteral("Restart to update to TAVIX ") + avl).toHtmlEscaped());
    update();
}

void DesktopUpdateRailCard::paintEvent(QPaintEvent*) {
    // The tint and outline are drawn on the card itself, beneath ready_ and following that child's
    // geometry, so nothing is painted while it is hidden; the narrow button paints its own tile.
    if (!ready_->isVisible()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(ready_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, colors::withAlpha(accent_, 0.10));
    p.setPen(QPen(colors::withAlpha(accent_, 0.45), 1));
    p.drawPath(path);
}

}  // namespace tavix
