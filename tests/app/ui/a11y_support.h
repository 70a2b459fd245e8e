#pragma once
// What a screen reader and a keyboard user meet in a window, read through QAccessible (no bus):
// the tree as a reader walks it, the faults it would stumble on, what of a window lies behind an
// open dialog or sheet and can still be reached, and the focus ring seen in a picture.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "app/theme/colors.h"
#include "app/widgets/focus_ring.h"
#include "engine/ui/announce.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"
#include "tests/support/screenshot_dir.h"

namespace tavix::a11ytest {

// Every node a reader reaches from the window, parents before children.
inline std::vector<QAccessibleInterface*> readerTree(QWidget* window) {
    std::vector<QAccessibleInterface*> out;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* i, int depth) {
        if (!i || !i->isValid() || depth > 80) return;
        out.push_back(i);
        for (int k = 0; k < i->childCount(); ++k) walk(i->child(k), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return out;
}

inline QString describe(QAccessibleInterface* i) {
    QObject* o = i->object();
    return QStringLiteral("%1 \"%2\" (role %3, object name \"%4\")")
        .arg(QLatin1String(o ? o->metaObject()->className() : "?"), i->text(QAccessible::Name))
        .arg(static_cast<int>(i->role()))
        .arg(o ? o->objectName() : QString());
}

inline bool shownAndFocusable(QAccessibleInterface* i) {
    const QAccessible::State s = i->state();
    return s.focusable && !s.invisible && !s.disabled;
}

// A button or a field, which a reader lists and presses or types in even when the keyboard never
// stops on it.
inline bool isControlRole(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::PageTab:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::Link:
        case QAccessible::MenuItem:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::ComboBox:
        case QAccessible::Slider:
            return true;
        default:
            return false;
    }
}

// What a reader stumbles on: a control it can focus, or any shown button or field, without a name
// or with a name laid out for the eye (a stand-in glyph, padding, arrows read aloud); a control it can
// focus with no role but "filler" (a plain container); and a text shown in the window that is no
// label in the tree.
inline QStringList readerFaults(QWidget* window) {
    QStringList faults;
    QSet<QObject*> reached;
    for (QAccessibleInterface* i : readerTree(window)) {
        reached.insert(i->object());
        const bool shownControl = !i->state().invisible && isControlRole(i->role());
        if (!shownAndFocusable(i) && !shownControl) continue;
        const QString name = i->text(QAccessible::Name);
        if (name.trimmed().isEmpty())
            faults << QStringLiteral("unnamed: ") + describe(i);
        else if (name.contains(QLatin1String("  ")) ||
                 name.contains(QRegularExpression(QStringLiteral("[\\x{2190}-\\x{21FF}\\x{00AB}\\x{00BB}]"))))
            faults << QStringLiteral("name laid out for the eye: ") + describe(i);
        if (!shownAndFocusable(i)) continue;
        const QAccessible::Role role = i->role();
        if (role == QAccessible::Client || role == QAccessible::NoRole || role == QAccessible::Pane)
            faults << QStringLiteral("no role: ") + describe(i);
    }
    QWidget* modal = ui::OverlayHost::modalLayer(window);
    for (ui::PlainText* t : window->findChildren<ui::PlainText*>()) {
        if (!t->isVisible() || t->text().trimmed().isEmpty()) continue;
        if (modal && !modal->isAncestorOf(t)) continue;  // behind the overlay: checked apart
        QAccessibleInterface* i = QAccessible::queryAccessibleInterface(t);
        if (!reached.contains(t))
            faults << QStringLiteral("text out of the tree: \"%1\"").arg(t->text());
        else if (i->role() != QAccessible::StaticText || i->text(QAccessible::Name) != t->text())
            faults << QStringLiteral("text is no label: ") + describe(i);
    }
    return faults;
}

// The nodes a reader reaches that lie behind the open dialog or sheet.
inline QStringList reachableBehindModal(QWidget* window) {
    QStringList behind;
    QWidget* modal = ui::OverlayHost::modalLayer(window);
    if (!modal) return {QStringLiteral("no dialog or sheet is open")};
    for (QAccessibleInterface* i : readerTree(window)) {
        QObject* o = i->object();
        if (!o || !o->isWidgetType()) continue;
        auto* w = static_cast<QWidget*>(o);
        if (w == modal || modal->isAncestorOf(w) || w->isAncestorOf(modal) || ui::isAnnouncer(w)) continue;
        behind << describe(i);
    }
    return behind;
}

// Presses Tab (or Shift+Tab) `presses` times; the controls focused outside the open overlay.
inline QStringList tabEscapes(QWidget* window, int presses, bool backwards) {
    QStringList out;
    QWidget* modal = ui::OverlayHost::modalLayer(window);
    for (int k = 0; k < presses; ++k) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(target, backwards ? Qt::Key_Backtab : Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* f = QApplication::focusWidget();
        if (!f || !modal || !modal->isAncestorOf(f))
            out << QStringLiteral("%1 \"%2\"")
                       .arg(QLatin1String(f ? f->metaObject()->className() : "nothing"),
                            f ? f->accessibleName() : QString());
    }
    return out;
}

// The reader's name of a widget.
inline QString readerName(QWidget* w) {
    if (!w) return {};
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    return i ? i->text(QAccessible::Name) : QString();
}

// The focus ring as a picture of the window shows it around a control: how much of the ring's
// outer band is drawn in the ring's colour, and the contrast the drawn bands reach on the page just
// outside the ring and on the control's fill just inside it (medians along the middle half of each
// edge, away from the rounded corners).
struct RingSeen {
    double coverage = 0;
    double onPage = 0;
    double onFill = 0;
    QString colours;  // what was seen: the ring, the band next to the fill, the page and the fill
};

inline QColor medianByLuminance(std::vector<QColor> colors) {
    if (colors.empty()) return {};
    std::sort(colors.begin(), colors.end(),
              [](const QColor& a, const QColor& b) { return colors::luminance(a) < colors::luminance(b); });
    return colors[colors.size() / 2];
}

inline RingSeen ringSeen(const QImage& shot, const QRect& control, bool inside, double radius,
                         const FocusRing::Colors& ring) {
    const double ow = FocusRing::kOuterWidth;
    const double iw = ring.inner ? FocusRing::kInnerWidth : 0;
    // Distances from the control's edge, outwards positive: the middle of each band, the page
    // beyond the ring, the fill within.
    const double outerMid = inside ? -ow / 2 : iw + ow / 2;
    const double innerMid = inside ? -(ow + iw / 2) : iw / 2;
    const double page = inside ? 2.5 : iw + ow + 2.5;
    const double fill = inside ? -(ow + iw + 3.5) : -3.5;
    std::vector<QColor> outer, nextToFill, pageSide, fillSide;
    int matching = 0;
    const auto at = [&](QPointF edge, QPointF out, double d) {
        // The pixel that holds the point (a band a whole pixel wide fills it); a point on the line
        // between two pixels takes the one nearer the edge, on every side alike.
        const QPointF at = edge + out * d - out * (d > 0 ? 1e-3 : -1e-3);
        const QPoint p(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
        return shot.rect().contains(p) ? std::optional<QColor>(shot.pixelColor(p)) : std::nullopt;
    };
    const auto probe = [&](QPointF edge, QPointF out) {
        const auto o = at(edge, out, outerMid), n = at(edge, out, ring.inner ? innerMid : outerMid);
        const auto pg = at(edge, out, page), fl = at(edge, out, fill);
        if (!o || !n || !pg || !fl) return;
        outer.push_back(*o);
        nextToFill.push_back(*n);
        pageSide.push_back(*pg);
        fillSide.push_back(*fl);
        const QColor want = ring.outer;
        const int dr = o->red() - want.red(), dg = o->green() - want.green(), db = o->blue() - want.blue();
        if (dr * dr + dg * dg + db * db <= 40 * 40) ++matching;
    };
    // Along the straight part of each edge, between the rounded corners; a round edge is probed
    // only about its middle, where it runs nearly straight.
    const QRectF c(control);
    const auto span = [radius](double from, double length) {
        const double straight = length - 2 * radius;
        if (straight >= 6) return std::pair{from + radius, from + length - radius};
        return std::pair{from + length / 2 - length * 0.12, from + length / 2 + length * 0.12};
    };
    const auto [x0, x1] = span(c.left(), c.width());
    for (double x = x0; x <= x1; x += 1) {
        probe(QPointF(x, c.top()), QPointF(0, -1));
        probe(QPointF(x, c.top() + c.height()), QPointF(0, 1));
    }
    const auto [y0, y1] = span(c.top(), c.height());
    for (double y = y0; y <= y1; y += 1) {
        probe(QPointF(c.left(), y), QPointF(-1, 0));
        probe(QPointF(c.left() + c.width(), y), QPointF(1, 0));
    }
    RingSeen seen;
    if (outer.empty()) return seen;
    seen.coverage = static_cast<double>(matching) / static_cast<double>(outer.size());
    seen.onPage = colors::contrast(medianByLuminance(outer), medianByLuminance(pageSide));
    seen.onFill = colors::contrast(medianByLuminance(nextToFill), medianByLuminance(fillSide));
    seen.colours = QStringList{medianByLuminance(outer).name(), medianByLuminance(nextToFill).name(),
                               medianByLuminance(pageSide).name(), medianByLuminance(fillSide).name(),
                               QStringLiteral("want ") + ring.outer.name()}
                       .join(QLatin1Char(' '));
    return seen;
}

// The ring shown now around the focused control, as a picture of its window shows it; fails the
// test when no ring is shown, when it is not drawn along most of the control's outline, or when it
// is not seen at 3:1 on both sides.
inline void expectRingShown(QWidget* window, const QString& where) {
    SCOPED_TRACE(where.toStdString());
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << "nothing has the focus";
    QWidget* target = FocusRing::targetFor(focus);
    ASSERT_EQ(FocusRing::shownAround(), target) << "no ring around " << target->metaObject()->className()
                                                << " \"" << readerName(focus).toStdString() << "\"";
    const QImage shot = window->grab().toImage();
    const QRect control(target->mapTo(window, QPoint(0, 0)), target->size());
    const RingSeen seen = ringSeen(shot, control, FocusRing::drawnInside(), FocusRing::ringRadius(),
                                   FocusRing::colorsFor(target));
    const std::string what =
        std::string(target->metaObject()->className()) + " \"" + readerName(focus).toStdString() + "\"";
    const double coverage = 0.8;
    if (seen.coverage < coverage || seen.onPage < 3.0 || seen.onFill < 3.0) {
        // The picture of a ring that fails, cut around the control, for a look.
        const QString file =
            testsupport::screenshotDir(QStringLiteral("focus-ring-faults")) +
            QStringLiteral("/%1.png").arg(readerName(focus).replace(QLatin1Char('/'), QLatin1Char('_')));
        shot.copy(control.adjusted(-16, -16, 16, 16)).scaled(control.size() * 4 + QSize(128, 128)).save(file);
    }
    SCOPED_TRACE(seen.colours.toStdString() + (FocusRing::drawnInside() ? " inside" : " outside") +
                 " radius " + std::to_string(FocusRing::ringRadius()) + " ring " +
                 std::to_string(FocusRing::ringRect().width()) + "x" +
                 std::to_string(FocusRing::ringRect().height()) + " control " +
                 std::to_string(control.width()) + "x" + std::to_string(control.height()));
    EXPECT_GE(seen.coverage, coverage) << "ring drawn along " << seen.coverage * 100 << "% of " << what;
    EXPECT_GE(seen.onPage, 3.0) << "ring on the page around " << what;
    EXPECT_GE(seen.onFill, 3.0) << "ring on the fill of " << what;
}

// Presses Tab (Shift+Tab with backwards) until the focused control is one `wanted` accepts, at
// most `presses` times; at every stop the ring shows around the focused control at 3:1 on both
// sides. Null when no such control was reached.
inline QWidget* tabUntil(QWidget* window, const std::function<bool(QWidget*)>& wanted, int presses = 40,
                         bool backwards = false) {
    for (int k = 0; k < presses; ++k) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(from, backwards ? Qt::Key_Backtab : Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* f = QApplication::focusWidget();
        if (!f) continue;
        expectRingShown(window, QStringLiteral("Tab stop \"%1\"").arg(readerName(f)));
        if (wanted(f)) return f;
    }
    return nullptr;
}

// The same up to the control a reader calls `name`.
inline QWidget* tabTo(QWidget* window, const QString& name, int presses = 40, bool backwards = false) {
    return tabUntil(
        window, [&](QWidget* f) { return readerName(f) == name; }, presses, backwards);
}

// A key pressed on the focused control.
inline void keyOnFocus(Qt::Key key) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr) << "nothing has the focus";
    QTest::keyClick(f, key);
}

}  // namespace tavix::a11ytest
