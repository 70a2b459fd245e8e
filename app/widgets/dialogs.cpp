/*
 * Shows dialogs, sheets and snack bars through the overlay and notice hosts found from a context
 * widget, and supplies the kit's contents for them. The show functions build the content and
 * return a future, which closeTavixOverlay completes when the content closes itself. ConfirmSheet
 * guards its answer with a validity rule and an optional asynchronous check, during which
 * checking_ blocks a second confirm. TavixSnackBar lays out its own text and button, and
 * DialogBody is a titled frame that callers fill with addContent.
 */
#include "app/widgets/dialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/notice_host.h"

namespace tavix {

namespace {

const QColor kBarrier(0, 0, 0, 158);  // black at 62 %

// The sheet's round close control. The pointer's way out: the keyboard has CANCEL (and Esc) of
// the same name, so the round one is no second stop.
class CloseButton : public QAbstractButton {
  public:
    explicit CloseButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(QStringLiteral("Cancel"));
        setToolTip(QStringLiteral("Cancel"));
    }
    QSize sizeHint() const override {
        const int e = qRound(R::of(this).dp(36));
        return QSize(e, e);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the 1 px pen falls on whole pixels and is not cut at the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
        p.setBrush(colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), isDown() ? 1.0 : 0.9));
        p.drawEllipse(box);
        ui::paintIcon(p, rect(), icons::close, R::of(this).dp(19), TavixPalette::tavixOnSurface(this));
    }
};

}  // namespace

// The host is looked up before the builder runs, so no content is created when there is nowhere to
// show it. With no host, no builder or no content the caller gets a default-constructed future.
ui::Future<QVariant> showTavixDialog(const QWidget* context, const WidgetBuilder& builder,
                                     std::optional<QColor> barrierColor, bool barrierDismissible) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host || !builder) return ui::Future<QVariant>();
    QWidget* content = builder();
    if (!content) return ui::Future<QVariant>();
    ui::OverlayOptions o = ui::OverlayOptions::dialog();
    o.barrierColor = barrierColor ? *barrierColor : kBarrier;
    o.barrierDismissible = barrierDismissible;
    o.maxWidth = 520;
    return host->show(content, o);
}

ui::Future<QVariant> showTavixSheet(const QWidget* context, const WidgetBuilder& builder) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host || !builder) return ui::Future<QVariant>();
    QWidget* content = builder();
    if (!content) return ui::Future<QVariant>();
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    o.barrierColor = kBarrier;
    o.maxWidth = 620;
    return host->show(content, o);
}

// An empty optional and a QVariant holding an empty string are different results: ConfirmSheet
// passes the first on cancel and the second when an empty text is confirmed.
bool closeTavixOverlay(const QWidget* w, std::optional<QVariant> result) {
    return ui::OverlayHost::close(w, std::move(result));
}

ui::Future<QString> showTavixConfirmSheet(const QWidget* context, const ConfirmSheetOptions& options) {
    ui::Future<QVariant> f = showTavixSheet(context, [options] { return new ConfirmSheet(options); });
    // A result that is missing or cannot become a string maps to no value, so the caller can tell
    // a dismissed sheet from an empty answer.
    return f.map<QString>([](const std::optional<QVariant>& v) -> std::optional<QString> {
        if (!v || !v->canConvert<QString>()) return std::nullopt;
        return v->toString();
    });
}

// ---- ConfirmSheet

ConfirmSheet::ConfirmSheet(const ConfirmSheetOptions& options, QWidget* parent)
    : KitWidget(parent), options_(options) {
    // The scroll area is in no layout; resizeEvent gives it the sheet's whole area, and the column
    // scrolls when the sheet is shorter than its content.
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column_ = new QWidget();
    layout_ = new QVBoxLayout(column_);
    layout_->setSpacing(0);

    strip_ = new QWidget();
    // A child of the strip but in no layout, so restyle and resizeEvent both place it by hand.
    close_ = new CloseButton(strip_);
    connect(static_cast<QAbstractButton*>(close_), &QAbstractButton::clicked, this,
            [this] { closeTavixOverlay(this, std::nullopt); });

    // The style is a function, so size and colour are worked out from the widget passed in when it
    // is called, not fixed here.
    title_ = new KitText(options.title, [this](const QWidget* w) {
        const R m = R::of(w);
        return TextStyle{TextStyle::Family::SpaceGrotesk,
                         m.sp(22),
                         900,
                         0,
                         1.15,
                         options_.destructive ? colors::dangerRed() : TavixPalette::tavixOnSurface(w)};
    });
    message_ = new KitText(options.message, [](const QWidget* w) {
        const R m = R::of(w);
        return TextStyle{
            TextStyle::Family::Manrope, m.sp(15), 500, 0, 1.5, TavixPalette::tavixOnSurfaceVariant(w)};
    });
    field_ = new TavixTextField();
    field_->setHint(options.hint);
    field_->setObscure(options.obscure);
    note_ = new KitText(QString(), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(13), 600, 0, 1.4, colors::dangerRed()};
    });
    note_->setObjectName(QStringLiteral("ConfirmSheetNote"));
    note_->setVisible(false);
    confirm_ = new TavixButton(TavixButton::Kind::Filled, options.confirmLabel);
    confirm_->setFullWidth(true);
    confirm_->setLabelStyle([](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(15), 900, 1.1, 0, Qt::white};
    });
    confirm_->setHeightFn([](const QWidget* w) { return R::of(w).dp(54); });
    confirm_->setTextColor(QColor(Qt::white));
    cancel_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("CANCEL"));
    cancel_->setFullWidth(true);
    cancel_->setLabelStyle([](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(14), 800, 1.1, 0,
                         TavixPalette::tavixOnSurface(w)};
    });
    cancel_->setHeightFn([](const QWidget* w) { return R::of(w).dp(50); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { closeTavixOverlay(this, std::nullopt); });
    connect(confirm_, &QAbstractButton::clicked, this, [this] { confirm(); });
    connect(field_, &TavixTextField::textChanged, this, [this] { textChanged(); });
    connect(field_, &TavixTextField::submitted, this, [this] { confirm(); });

    layout_->addWidget(strip_);
    layout_->addWidget(title_);
    layout_->addWidget(message_);
    layout_->addWidget(field_);
    layout_->addWidget(note_);
    layout_->addWidget(confirm_);
    layout_->addWidget(cancel_);
    scroll_->setWidget(column_);
    ui::setDialogTexts(this, options.title, options.message, options.destructive);
    // Sets the confirm button's first state; it needs field_, note_ and confirm_ to exist already.
    textChanged();
    restyle();
}

QColor ConfirmSheet::actionColor() const {
    return options_.destructive ? colors::dangerRed() : colors::accent();
}

// Without an isValid rule this is always false, so the sheet can then only be cancelled.
bool ConfirmSheet::canConfirm() const {
    return options_.isValid && options_.isValid(field_->text());
}

void ConfirmSheet::textChanged() {
    // The whole text as typed, untrimmed.
    confirm_->setEnabled(canConfirm() && !checking_);
    const QString text = field_->text();
    // An empty field gets no note, so the sheet does not open with a complaint although its
    // confirm button may be disabled.
    setNote(options_.invalidNote && !text.isEmpty() && !canConfirm() ? options_.invalidNote(text)
                                                                     : QString());
}

void ConfirmSheet::setNote(const QString& text) {
    // isVisible() is also false while the sheet itself is hidden. A note set before showing is
    // therefore applied again on a repeated call, and noteText returns an empty string until the
    // sheet is on screen.
    if (note_->text() == text && note_->isVisible() == !text.isEmpty()) return;
    note_->setText(text);
    note_->setAccessibleName(text);
    note_->setVisible(!text.isEmpty());
    // A reader hears what keeps the confirm button from working.
    field_->edit()->setAccessibleDescription(text);
    updateGeometry();
    // The overlay host fits the sheet to its new height.
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

QString ConfirmSheet::noteText() const {
    return note_->isVisible() ? note_->text() : QString();
}

// Also reached by submitting from the field, which does not pass through the button's enabled
// state, so the conditions are tested again here.
void ConfirmSheet::confirm() {
    if (!canConfirm() || checking_) return;
    if (options_.check) {
        fireAndForget(runCheck(field_->text()), "[Dialogs] check");
        return;
    }
    closeTavixOverlay(this, QVariant(field_->text()));
}

// Runs the caller's check and closes the sheet if it passes. The text is taken by value so that
// the coroutine owns its copy while it is suspended. The sheet may be destroyed during the wait,
// so no member may be used after co_await until self has been tested.
QCoro::Task<> ConfirmSheet::runCheck(QString text) {
    QPointer<ConfirmSheet> self(this);
    checking_ = true;
    confirm_->setEnabled(false);
    setNote(QString());
    auto check = options_.check(text);
    const std::optional<QString> refusal = co_await check;
    if (!self) co_return;
    checking_ = false;
    // No value means the text was accepted; otherwise the value is the reason to show.
    if (!refusal) {
        // Returns the text that was checked, not the field's present one, since the field stays
        // editable during the wait: if "abc" was checked and the user has gone on to "abcd", the
        // result is "abc".
        closeTavixOverlay(this, QVariant(text));
        co_return;
    }
    setNote(*refusal);
    // Enabled again so the same text can be retried, for instance after a passing failure.
    // Selecting the text lets the next key replace it, and that edit makes textChanged replace the
    // refusal.
    confirm_->setEnabled(canConfirm());
    field_->edit()->setFocus(Qt::OtherFocusReason);
    field_->edit()->selectAll();
}

// Runs at construction and must stay repeatable: it rebuilds the spacing from nothing and hands
// the current action colour to the field and the confirm button.
void ConfirmSheet::restyle() {
    const R m = r();
    const int side = qRound(m.hPad());
    layout_->setContentsMargins(side, qRound(m.dp(10)), side, qRound(m.dp(16)));
    // Rebuild the spacing items: strip, 6, title, 10, message, 18, field, 8, note, 20, confirm, 10,
    // cancel (the note takes no room while hidden, its gap stays small).
    QList<QWidget*> rows{strip_, title_, message_, field_, note_, confirm_, cancel_};
    const double gaps[] = {6, 10, 18, 8, 12, 10};
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    for (int i = 0; i < rows.size(); ++i) {
        layout_->addWidget(rows[i]);
        // Seven rows have six gaps, so none follows the last; changing rows means changing gaps
        // and this limit too.
        if (i < 6) layout_->addSpacing(qRound(m.dp(gaps[i])));
    }
    strip_->setFixedHeight(qRound(m.dp(36)));
    const int ce = qRound(m.dp(36));
    close_->setGeometry(strip_->width() - ce, 0, ce, ce);
    field_->setFocusColor(actionColor());
    confirm_->setFillColor(actionColor());
    confirm_->setDisabledColors(TavixPalette::tavixSurfaceHigh(this),
                                TavixPalette::tavixOnSurfaceVariant(this));
    cancel_->setBorderColor(TavixPalette::tavixOutline(this));
    styleScrollArea(scroll_, this);
    updateGeometry();
    update();
}

// Measures the column and not the scroll area, so the sheet asks for its full content height.
int ConfirmSheet::heightForWidth(int width) const {
    return column_->layout()->totalHeightForWidth(width);
}

QSize ConfirmSheet::sizeHint() const {
    return QSize(420, heightForWidth(420));
}

void ConfirmSheet::resizeEvent(QResizeEvent*) {
    scroll_->setGeometry(rect());
    const int ce = qRound(r().dp(36));
    // Keeps the button at the right end of the strip: with a strip of 380 and a size of 36 it
    // starts at 344.
    close_->setGeometry(strip_->width() - ce, 0, ce, ce);
}

void ConfirmSheet::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    QPointer<TavixTextField> f(field_);
    // Focused as soon as the sheet opens.
    QTimer::singleShot(0, this, [f] {
        if (f) f->edit()->setFocus(Qt::OtherFocusReason);
    });
    // Focus is set now and again from the timer once the event loop runs, in case something else
    // takes it while the sheet opens. The QPointer covers the field being gone by then.
    field_->edit()->setFocus(Qt::OtherFocusReason);
}

void ConfirmSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 20, 20);
    p.fillPath(path, TavixPalette::tavixPageBackground(this));
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    p.drawPath(path);
    // Drag handle.
    const R m = r();
    // Centred, 40 wide and 4 high. At a scale of 1 in a sheet 400 wide it spans 180 to 220 across
    // and 14 to 18 down, inside the strip that begins at the layout's top margin of 10.
    const QRectF handle((width() - m.dp(40)) / 2, m.dp(10) + m.dp(4), m.dp(40), m.dp(4));
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
    p.drawRoundedRect(handle, 2, 2);
}

// ---- snack bar

TavixSnackBar::TavixSnackBar(const QString& message, const SnackOptions& options, QWidget* parent)
    : KitWidget(parent), options_(options) {
    text_ = new KitText(
        message,
        [this](const QWidget* w) {
            TextStyle s = Theme::of(w).snackBar.contentStyle;
            if (options_.textColor) s.color = *options_.textColor;
            return s;
        },
        this);
    // The button depends on onRetry alone: an actionLabel without a callback adds nothing. Without
    // it the layout methods reserve no room for a button.
    if (options.onRetry) {
        action_ = new TavixButton(TavixButton::Kind::Text, options.actionLabel, this);
        action_->setTextColor(Theme::of(this).snackBar.actionTextColor);
        action_->setPadding(12, 8);
        connect(action_, &QAbstractButton::clicked, this, &TavixSnackBar::actionTriggered);
    }
    setAccessibleName(message);
    restyle();
}

// The same choice paintEvent makes for its brush; keep the two in step.
QColor TavixSnackBar::kitFill() const {
    return options_.background ? *options_.background : theme().snackBar.background;
}

QString TavixSnackBar::message() const {
    return text_->text();
}

// Uses the same widths as resizeEvent, or the text would wrap differently from what was measured.
// For a width of 560 and a button of 72 by 32, the text gets 560 - 32 - 80 = 448; if it is 20
// high, the bar is max(20 + 28, 32 + 12) = 48.
int TavixSnackBar::heightForWidth(int width) const {
    const int actionW = action_ ? action_->sizeHint().width() + 8 : 0;
    const int textH = text_->heightForWidth(std::max(0, width - 32 - actionW));
    const int actionH = action_ ? action_->sizeHint().height() : 0;
    return std::max(textH + 28, actionH + 12);
}

QSize TavixSnackBar::sizeHint() const {
    return QSize(560, heightForWidth(560));
}

void TavixSnackBar::restyle() {
    // The text takes its new style first, since the height asked for next depends on it.
    text_->restyle();
    updateGeometry();
    update();
}

void TavixSnackBar::resizeEvent(QResizeEvent*) {
    const int actionW = action_ ? action_->sizeHint().width() : 0;
    const int textW = std::max(0, width() - 32 - (action_ ? actionW + 8 : 0));
    const int th = text_->heightForWidth(textW);
    text_->setGeometry(16, (height() - th) / 2, textW, th);
    if (action_) {
        const QSize s = action_->sizeHint();
        // With the numbers used for the height, the text ends at 16 + 448 = 464 and the button
        // spans 480 to 552, leaving 8 at the right edge.
        action_->setGeometry(width() - 8 - s.width(), (height() - s.height()) / 2, s.width(), s.height());
    }
}

void TavixSnackBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData& t = theme();
    p.setPen(Qt::NoPen);
    p.setBrush(options_.background ? *options_.background : t.snackBar.background);
    p.drawRoundedRect(QRectF(rect()), t.snackBar.radius, t.snackBar.radius);
}

void showTavixSnack(const QWidget* context, const QString& message, std::function<void()> onRetry) {
    SnackOptions o;
    o.onRetry = std::move(onRetry);
    showTavixSnack(context, message, o);
}

void showTavixSnack(const QWidget* context, const QString& message, const SnackOptions& options) {
    ui::NoticeHost* host = ui::NoticeHost::of(context);
    // Without a notice host the message is dropped silently, and onRetry is never called.
    if (!host) return;
    // A new message replaces the one showing.
    host->hideCurrent();
    auto* bar = new TavixSnackBar(message, options);
    ui::NoticeOptions no;
    no.durationMs = options.durationMs;
    // keepUntilUsed counts only together with onRetry, since a bar without a button could not be
    // used.
    no.persistent = static_cast<bool>(options.onRetry) && options.keepUntilUsed;
    if (options.onRetry) {
        QPointer<ui::NoticeHost> h(host);
        QPointer<TavixSnackBar> b(bar);
        auto retry = options.onRetry;
        QObject::connect(bar, &TavixSnackBar::actionTriggered, host, [h, b, retry] {
            // Hides the bar only if it is still the current one, so a late click does not dismiss
            // a newer notice. This comes before retry(), which may show a notice of its own that
            // must stay.
            if (h && b && h->current() == b) h->hideCurrent();
            retry();
        });
    }
    host->showNotice(bar, no);
}

DialogBody::DialogBody(const QString& title, const QString& message, const QString& primaryLabel,
                       QWidget* parent)
    : KitWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(22, 20, 22, 16);
    column_->setSpacing(12);
    column_->addWidget(themeText(title, &TextTheme::titleMedium, 800, false));
    if (!message.isEmpty()) column_->addWidget(themeText(message, &TextTheme::bodyMedium, 0, true));
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    cancel_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CANCEL"));
    primary_ = new TavixButton(TavixButton::Kind::Filled, primaryLabel);
    row->addWidget(cancel_);
    row->addWidget(primary_);
    // The button row has to remain the last item, because addContent inserts just before it.
    column_->addLayout(row);
    connect(cancel_, &QAbstractButton::clicked, this, [this] { closeTavixOverlay(this); });
    title_ = title;
    message_ = message;
    ui::setDialogTexts(this, title, message);
}

void DialogBody::setAlert(bool alert) {
    // Sends the stored title and message again, as the call takes the texts and the alert flag
    // together.
    ui::setDialogTexts(this, title_, message_, alert);
}

void DialogBody::addContent(QWidget* w) {
    // With a title, a message and the button row the count is 3, so the widget goes in at index 2.
    // Repeated calls keep the order in which they were made.
    column_->insertWidget(column_->count() - 1, w);
}

QColor DialogBody::kitFill() const {
    return TavixPalette::tavixSurface(this);
}

void DialogBody::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = r().isDesktop() ? 14 : 2;
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.48), 1));
    p.setBrush(kitFill());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

}  // namespace tavix
