#pragma once
// The full-monitor shield put over a blocked program: frameless, above every other window, on the
// monitor of the blocked window. It names the program, says why it is blocked, takes its accent
// from the discipline mode and goes away on Esc or its Close button.
#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace tavix::runner {

struct ShieldColors {
    QColor accent;
    QColor backgroundBottom;
    QColor closeLabel;
};
// "gentle", "strict", "beast" (compared exactly); any other mode draws the balanced orange.
ShieldColors ShieldColorsFor(const QString& mode);

// Edges of the Close button in window pixels; a point is inside when left <= x < right and
// top <= y < bottom. All 0 until the first paint, so no click hits it before.
struct ShieldCloseRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const ShieldCloseRect&) const = default;
};

class ShieldOverlay : public QWidget {
    Q_OBJECT
  public:
    ShieldOverlay();

    // Each value replaces the stored one only when not empty. kind: what blocks the program:
    // "focus", "rule", "managed", or "guard" (the guard ended it, the cause unknown here).
    void SetMode(const QString& mode, const QString& kind);
    // The guard has ended the program (the shield is its notice, not a cover over an open program):
    // the texts say that it was closed and why. Kind "guard" always reads so.
    void SetProgramClosed(bool closed);
    bool ProgramClosed() const { return closed_ || kind_ == QLatin1String("guard"); }
    // Shows the shield with this label over the monitor that holds the centre of `target` (root
    // coordinates), else the monitor the shield is on, else the primary one.
    void Show(const QString& label, std::optional<QRect> target = std::nullopt);
    // Hides the window when shown and clears the shown flag.
    void Hide();
    bool Shown() const { return shown_; }

    const QString& Label() const { return label_; }
    const QString& Mode() const { return mode_; }
    const QString& Kind() const { return kind_; }
    QString TitleText() const;
    QString BodyText() const;
    QString HintText() const;
    const ShieldCloseRect& CloseRect() const { return close_; }

    // Draws the whole shield for a client area of `size` and stores the Close button's rectangle.
    void Paint(QPainter& painter, QSize size);

  signals:
    // The user closed the shield (Esc or Close), or the owner hid it.
    void hidden();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QString label_;
    QString mode_ = QStringLiteral("balanced");
    QString kind_ = QStringLiteral("focus");
    ShieldCloseRect close_;
    bool closed_ = false;
    bool shown_ = false;
};

}  // namespace tavix::runner
