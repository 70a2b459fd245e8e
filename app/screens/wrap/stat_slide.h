#pragma once
// The figure slides: a figure on its gradient rising into place when its slide becomes active
// (StatSlide), the protection-mode slide, and the scope that tells a slide whether it is active.
#include <QColor>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include "engine/ui/accessibility.h"
#include "app/models/focus_wrap.h"
#include "engine/ui/icon.h"

namespace tavix {

// The active flag of the slide below it; a slide outside any scope counts as active.
class ActiveScope : public QWidget {
    Q_OBJECT
  public:
    explicit ActiveScope(QWidget* child, QWidget* parent = nullptr);
    bool active() const { return active_; }
    void setActive(bool on);
    QWidget* child() const { return child_; }
    static bool of(const QWidget* w);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    QWidget* child_;
    bool active_ = false;
};

// A figure on its gradient: icon, label, value and line, each rising into place on its own part of
// a 720 ms animation that plays whenever the slide becomes active.
// A reader finds its label, figure and line as labels.
class StatSlide : public QWidget, public ui::AccessiblePaintedTexts {
    Q_OBJECT
  public:
    struct Spec {
        QColor from, to;
        bool fromTopCentre = false;
        QString label, value, line;
        ui::IconGlyph icon;
        QColor accent;
        double valueSize = 84;
        double valueSpacing = -3;
        bool animated = true;
    };
    explicit StatSlide(Spec spec, QWidget* parent = nullptr);
    const Spec& spec() const { return spec_; }
    void setSpec(Spec spec);
    // 0..1 through the rise (1 when still).
    double progress() const;
    int plays() const { return plays_; }
    // Re-reads ActiveScope::of: plays on becoming active, resets on becoming inactive.
    void scopeChanged();
    QList<Text> accessibleTexts() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    // Where the icon and the three texts go, and in which fonts.
    struct Layout {
        QRectF icon, label, value, line;
        QFont labelFont, valueFont, lineFont;
    };
    Layout layout() const;
    Spec spec_;
    QVariantAnimation* anim_;
    bool lastActive_ = false;
    int plays_ = 0;
};

class ModeSlide : public StatSlide {
    Q_OBJECT
  public:
    explicit ModeSlide(const FocusWrapModel& m, QWidget* parent = nullptr);
    static Spec specFor(const FocusWrapModel& m);
};

}  // namespace tavix
