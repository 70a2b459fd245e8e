/*
 * Covers one screen with a message about a blocked program and a Close button. The setters and
 * Show store the mode, kind, closed flag and label, then request a repaint; Paint turns that state
 * into colours and wording. Paint also records where it put the button, and mouseReleaseEvent
 * tests clicks against that record. Escape and the button both end in Hide, which emits hidden.
 */
#include "runner/shield_overlay.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>

#include <algorithm>

#include "engine/ui/fonts.h"

namespace tavix::runner {

namespace {

// Draws the text centred in its box. On a monitor too narrow for it (a long name, a portrait
// screen) the font steps down until the text fits instead of being cut off.
void DrawCenteredText(QPainter& p, const QString& text, QFont font, const QColor& color, double centreX,
                      double top, double width, double height, bool wrap) {
    QRectF box(centreX - width / 2, top, width, height);
    int flags = Qt::AlignCenter | (wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    // Steps down one pixel at a time and stops at the first size that fits. The smallest size
    // tried is 10, and text that still does not fit is drawn at that size. The font must be sized
    // in pixels: with a point size, pixelSize() is -1 and the loop never runs.
    for (int px = font.pixelSize(); px > 9; --px) {
        font.setPixelSize(px);
        QFontMetricsF m(font);
        QRectF need = m.boundingRect(box, flags, text);
        // The half pixel of slack keeps a fractional overshoot from costing a whole font step. For
        // wrapped text the height is usually what overflows.
        if (need.width() <= box.width() + 0.5 && need.height() <= box.height() + 0.5) break;
    }
    p.setFont(font);
    p.setPen(color);
    p.drawText(box, flags, text);
}

}  // namespace

ShieldColors ShieldColorsFor(const QString& mode) {
    if (mode == QLatin1String("gentle"))
        return {QColor(0x2E, 0xCC, 0x71), QColor(0x0B, 0x0F, 0x14), QColor(0x0B, 0x0F, 0x14)};
    if (mode == QLatin1String("strict"))
        return {QColor(0x3A, 0x7B, 0xFF), QColor(0x0A, 0x05, 0x08), QColor(0x0B, 0x0F, 0x14)};
    if (mode == QLatin1String("beast"))
        return {QColor(0xE7, 0x4C, 0x3C), QColor(0x14, 0x00, 0x0A), QColor(0xFF, 0xFF, 0xFF)};
    // Any other mode, including an empty one or a different spelling such as "Gentle", gets these
    // colours.
    return {QColor(0xFF, 0x6A, 0x3D), QColor(0x0B, 0x0F, 0x14), QColor(0x0B, 0x0F, 0x14)};
}

ShieldOverlay::ShieldOverlay() {
    setWindowTitle(QStringLiteral("Tavix"));
    setObjectName(QStringLiteral("TavixShieldOverlay"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Qt no longer clears the window before paintEvent, so Paint has to cover every pixel itself;
    // its full-size background fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    ui::FontSet::ensureLoaded();
}

void ShieldOverlay::SetMode(const QString& mode, const QString& kind) {
    // An empty argument keeps the earlier value, so SetMode("", "rule") changes only the kind.
    if (!mode.isEmpty()) mode_ = mode;
    if (!kind.isEmpty()) kind_ = kind;
    update();
}

void ShieldOverlay::SetProgramClosed(bool closed) {
    // Neither Show nor Hide resets this flag, so it carries over to the next program unless the
    // caller sets it again.
    closed_ = closed;
    update();
}

void ShieldOverlay::Show(const QString& label, std::optional<QRect> target) {
    label_ = label;
    // The centre of the target decides: a window at x 1920 that is 800 wide has its centre at 2319
    // and so picks the monitor that contains that point. A centre outside every monitor gives
    // null. The fallbacks are then the screen already covered, the primary screen, and a fixed
    // 1024 by 768 area when there is no screen.
    QScreen* screen = target ? QGuiApplication::screenAt(target->center()) : nullptr;
    if (!screen && isVisible()) screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    setGeometry(area);
    show();
    shown_ = true;
    // Platforms without windows of their own (offscreen) cannot raise.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        raise();
        activateWindow();
    }
    // Without keyboard focus, Escape would not reach keyPressEvent.
    setFocus(Qt::ActiveWindowFocusReason);
    update();
}

void ShieldOverlay::Hide() {
    // shown_ is kept apart from isVisible(), so hidden is still emitted when the window was
    // already made invisible another way. A second Hide emits nothing, and the flag is cleared
    // before the signal so that a slot may call Show again.
    bool was = shown_;
    if (isVisible()) hide();
    shown_ = false;
    if (was) emit hidden();
}

QString ShieldOverlay::TitleText() const {
    if (kind_ == QLatin1String("focus")) return QStringLiteral("Focus session in progress");
    if (kind_ == QLatin1String("managed")) return QStringLiteral("Managed session in progress");
    return QStringLiteral("This app is blocked");
}

QString ShieldOverlay::BodyText() const {
    if (ProgramClosed()) {
        // The fallback is lower-case here because the name stands mid-sentence; below, it opens
        // the sentence and is capitalised.
        const QString name = label_.isEmpty() ? QStringLiteral("this app") : label_;
        if (kind_ == QLatin1String("focus"))
            return QStringLiteral(
                       "TAVIX closed %1: it is blocked during your focus session. It will be available "
                       "again when the session ends.")
                .arg(name);
        if (kind_ == QLatin1String("rule"))
            return QStringLiteral(
                       "TAVIX closed %1: an active TAVIX rule blocks it. It will be available again "
                       "when the rule ends.")
                .arg(name);
        if (kind_ == QLatin1String("managed"))
            return QStringLiteral(
                       "TAVIX closed %1: your organization's managed session blocks it. It will be "
                       "available again when the managed session ends.")
                .arg(name);
        return QStringLiteral(
                   "TAVIX closed %1: it is blocked right now. It will be available again when its "
                   "block ends.")
            .arg(name);
    }
    QString name = label_.isEmpty() ? QStringLiteral("This app") : label_;
    if (kind_ == QLatin1String("rule"))
        return name +
               QStringLiteral(
                   " is blocked by an active TAVIX rule. It will be available again when the rule ends.");
    if (kind_ == QLatin1String("managed"))
        return name + QStringLiteral(
                          " is blocked by your organization's managed session. It will be available again "
                          "when the managed session ends.");
    return name +
           QStringLiteral(
               " is blocked during your focus session. It will be available again when the session ends.");
}

QString ShieldOverlay::HintText() const {
    // Rule and managed blocks are tested first, so their hints are the same whether or not the
    // program was closed.
    if (kind_ == QLatin1String("rule"))
        return QStringLiteral("This window ends on its own. Manage rules in TAVIX.");
    if (kind_ == QLatin1String("managed"))
        return QStringLiteral("Your organization set this block. This window ends on its own.");
    // Nothing is left to close once the guard has ended the program.
    if (ProgramClosed() && kind_ == QLatin1String("focus"))
        return QStringLiteral("You can go back to your session. This window ends on its own.");
    if (ProgramClosed()) return QStringLiteral("This window ends on its own.");
    return QStringLiteral("Close this app and return when the session is done.");
}

void ShieldOverlay::Paint(QPainter& p, QSize size) {
    const ShieldColors colors = ShieldColorsFor(mode_);
    // Everything is placed relative to the centre. At 1920 by 1080, cy is 540: the title box spans
    // 368 to 446, the body 456 to 552, the hint 568 to 624 and the button 660 to 716. A box that
    // grows or moves must not run into the next one.
    const double cw = size.width(), ch = size.height();
    const double cx = cw / 2, cy = ch / 2;
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient background(0, 0, 0, ch);
    background.setColorAt(0, QColor(0x0E, 0x13, 0x1B));
    background.setColorAt(1, colors.backgroundBottom);
    p.fillRect(QRectF(0, 0, cw, ch), background);

    QPointF glowCentre(cx, cy - 150);
    QRadialGradient glow(glowCentre, 520);
    // Both ends use the accent and differ only in alpha, from 42 of 255 down to 0, so the glow
    // fades without changing hue. The ellipse has the gradient's radius, so no rim shows.
    QColor inner = colors.accent, outer = colors.accent;
    inner.setAlpha(0x2A);
    outer.setAlpha(0);
    glow.setColorAt(0, inner);
    glow.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(glowCentre, 520, 520);

    const QColor white(0xF5, 0xF7, 0xFA);
    using ui::FontSet;
    DrawCenteredText(p, QStringLiteral("T A V I X"), FontSet::spaceGrotesk(22, 700), colors.accent, cx,
                     cy - 232, cw, 40, false);
    DrawCenteredText(p, TitleText(), FontSet::spaceGrotesk(50, 700), white, cx, cy - 172,
                     std::min(1100.0, cw - 80), 78, false);
    DrawCenteredText(p, BodyText(), FontSet::spaceGrotesk(23, 400), white, cx, cy - 84,
                     std::min(900.0, cw - 120), 96, true);
    DrawCenteredText(p, HintText(), FontSet::manrope(17, 400), QColor(0x9A, 0xA6, 0xB2), cx, cy + 28,
                     std::min(780.0, cw - 120), 56, true);

    QRectF button(cx - 110, cy + 120, 220, 56);
    QPainterPath path;
    path.addRoundedRect(button, 14, 14);
    p.setPen(Qt::NoPen);
    p.fillPath(path, colors.accent);
    // The clickable area follows the last paint, so drawing at a size other than the window's
    // would shift it. At 1920 by 1080 it runs from 850, 660 to 1070, 716; fractions from odd sizes
    // are cut off.
    close_ = {static_cast<int>(button.left()), static_cast<int>(button.top()),
              static_cast<int>(button.right()), static_cast<int>(button.bottom())};
    DrawCenteredText(p, QStringLiteral("Close"), FontSet::spaceGrotesk(18, 700), colors.closeLabel, cx,
                     cy + 120, 220, 56, false);
    DrawCenteredText(p, QStringLiteral("Blocked by TAVIX"), FontSet::manrope(14, 400), colors.accent, cx,
                     cy + 212, cw, 34, false);
}

void ShieldOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Paint(p, size());
}

void ShieldOverlay::keyPressEvent(QKeyEvent* event) {
    // Esc closes; every other key is swallowed.
    if (event->key() == Qt::Key_Escape) Hide();
    event->accept();
}

void ShieldOverlay::mouseReleaseEvent(QMouseEvent* event) {
    // The position is in widget coordinates, the same ones Paint used for close_. Only the point
    // of release is tested, not where the button was pressed.
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton && close_.Contains(pos.x(), pos.y())) Hide();
    event->accept();
}

}  // namespace tavix::runner
