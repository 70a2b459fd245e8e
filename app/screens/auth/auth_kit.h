#pragma once
// Small pieces the sign-in, e-mail code and profile pages share: their texts, banners, the primary
// button with its spinner, and the mode cards.
#include <qcoro/qcorotask.h>
#include <QAbstractButton>
#include <QPointer>
#include <chrono>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "engine/ui/accessibility.h"
#include "app/widgets/buttons.h"
#include "app/providers/timer_source.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/page_text.h"
#include "engine/ui/icon.h"

namespace tavix {

class TavixSpinner;

inline QColor authAccent() {
    return QColor::fromRgba(0xFFFF6A3D);
}
inline QColor authErrorRed() {
    return QColor::fromRgba(0xFFE74C3C);
}

// A full-width box with a message; hidden while it has no text. Information (a code was sent, a
// step succeeded) reads in the page's text colour on the plain surface behind an info mark; an error
// reads in red behind an error mark, so the two are never mistaken for each other.
class AuthBanner : public KitWidget {
    Q_OBJECT
  public:
    enum class Kind { info, error };
    explicit AuthBanner(Kind kind, QWidget* parent = nullptr);
    void setMessage(std::optional<QString> text);
    void setKind(Kind kind);
    Kind kind() const { return kind_; }
    QString message() const;
    // The colour of its text and mark now.
    QColor textColour() const;
    // What it paints under its text (translucent for an error).
    QColor fillColour() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void restyle() override { setKind(kind_); }

  private:
    static KitText::StyleFn bannerStyle(const AuthBanner* banner);
    QColor tint() const;
    Kind kind_;
    ui::IconView* mark_;
    KitText* text_;
    QString said_;  // the message last announced, until it is taken away
};

// A full-width filled button that shows a small spinner instead of its label while busy.
class BusyButton : public TavixButton {
    Q_OBJECT
  public:
    explicit BusyButton(const QString& label, QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    QString text() const { return label_; }
    void setText(const QString& label);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    bool busy_ = false;
    QString label_;
    TavixSpinner* spinner_;
    // Disabled while busy, the button hands the focus on; it takes it back when done, unless the
    // focus was moved meanwhile.
    bool refocus_ = false;
    QPointer<QWidget> handedTo_;
};

struct ModeOption {
    const char* key;
    const char* label;
    const char* strength;
    const char* description;
    ui::IconGlyph icon;
    unsigned color;
    bool recommended;
};
const std::vector<ModeOption>& modeOptions();

// One discipline mode as a selectable card.
// A discipline mode to choose: a radio button for a reader, checked while selected.
class ModeCard : public QAbstractButton, public ui::AccessibleControl {
    Q_OBJECT
  public:
    ModeCard(const ModeOption& option, QWidget* parent = nullptr);
    const ModeOption& option() const { return option_; }
    void setSelected(bool on);
    bool selected() const { return selected_; }
    void setRecommendedMark(bool on);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    // At least the height its texts need at its width, also in a scroll area (which sizes its page
    // by the minimum, not by the height for the width).
    QSize minimumSizeHint() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.checkable = true;
        s.checked = selected_;
    }

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    ModeOption option_;
    bool selected_ = false;
    QWidget* tile_;
    KitText* label_;
    KitText* strength_;
    QWidget* badge_;
    KitText* description_;
    QWidget* radio_;
};

}  // namespace tavix
