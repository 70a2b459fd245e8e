#pragma once
// What the pool pages share: a pool's status and time text, the search over pools, the invite-code
// reading, the leaderboard order and ranks, the rank colours, the pool card and the sign-in card.
#include <QColor>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/focus_pool.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

class QAbstractButton;

namespace tavix {

class KitText;

enum class PoolStatus { active, upcoming, ended };

// Active after the start and before the end date's next day; upcoming before the start.
PoolStatus poolStatus(const FocusPoolModel& pool, const DateTime& now);
// "ACTIVE", "UPCOMING", "ENDED".
QString poolStatusLabel(PoolStatus status);
// The accent, green, or the palette's secondary text colour (given).
QColor poolStatusColor(PoolStatus status, const QColor& secondary);
// "<n> days left", "Starts in <n>d" or "Ended"; n whole days, truncated, 0..999.
QString poolTimeText(const FocusPoolModel& pool, const DateTime& now);

// The pools whose lower-cased title or goal holds the trimmed, lower-cased search text, in order.
std::vector<FocusPoolModel> filterPools(const std::vector<FocusPoolModel>& pools, const QString& search);
// The code as sent: trimmed and in capitals.
QString normalizeInviteCode(const QString& typed);

// Sorted by total minutes, highest first; equal totals keep their order (the join order). Ranks
// are positions 1..n.
std::vector<PoolMemberStats> rankLeaderboard(std::vector<PoolMemberStats> entries);
// Gold, silver, bronze for ranks 1 to 3; else `other`.
QColor rankColor(std::int64_t rank, const QColor& other);

// Rows read as pools; unreadable rows are skipped (and logged).
std::vector<FocusPoolModel> readPools(const std::vector<nlohmann::ordered_json>& rows);

// "d/m/yyyy" without leading zeros.
QString poolDateText(const DateTime& date);

// One pool: title, lock, status chip, goal, time, members and the invite code or "Join with code".
class PoolCard : public KitWidget {
    Q_OBJECT
  public:
    PoolCard(const FocusPoolModel& pool, std::function<void()> onTap, bool mine, bool needsCode,
             QWidget* parent = nullptr);
    const FocusPoolModel& pool() const { return pool_; }
    bool needsCode() const { return needsCode_; }
    // The invite code shown (empty when none is).
    QString shownCode() const;
    QAbstractButton* codeButton() const { return code_; }
    bool showsJoinWithCode() const { return joinHint_ != nullptr; }
    QString timeText() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool event(QEvent* e) override;
    void restyle() override;

  private:
    FocusPoolModel pool_;
    std::function<void()> onTap_;
    bool needsCode_;
    QAbstractButton* code_ = nullptr;
    QWidget* joinHint_ = nullptr;
    KitText* time_ = nullptr;
    class ObsidianChip* chip_ = nullptr;
    PoolStatus status_;
};

// "Sign in required" with the button "SIGN IN".
class SignInRequiredCard : public KitWidget {
    Q_OBJECT
  public:
    explicit SignInRequiredCard(std::function<void()> onSignIn, QWidget* parent = nullptr);
    QAbstractButton* signInButton() const { return button_; }

  private:
    QAbstractButton* button_;
};

// A colour as a function of the widget (theme-dependent colours follow the theme in force).
using ColorFn = std::function<QColor(const QWidget*)>;
// A pictogram and text on one line (the card's footer items).
QWidget* poolIconText(ui::IconGlyph icon, const QString& text, ColorFn color, double size = 12, int weight = 600);

// A glyph drawn in a colour read when it paints.
class TintedIcon : public QWidget {
    Q_OBJECT
  public:
    TintedIcon(ui::IconGlyph icon, double size, ColorFn color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
    double size_;
    ColorFn color_;
};

}  // namespace tavix
