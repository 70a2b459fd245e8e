#pragma once
// One focus pool (/focus-pools/:id): its overview (duration, members, invite code), joining without
// a code, the leaderboard ranked by credited focus minutes, the owner's Remove and Block, leaving,
// and the member's own stats card shared as a picture.
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/focus_pool.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"

class QAbstractButton;
class QStackedLayout;

namespace tavix {

class ObsidianScaffold;
class KitText;

namespace ui {
class NoticeHost;
}

// "I'm ranked #<rank> in "<title>" on TAVIX! 🏆 <time> of deep focus. Join with code: <code>", or
// the plain line when the pool or the own entry is not known.
QString poolShareText(const std::optional<FocusPoolModel>& pool, const std::optional<PoolMemberStats>& mine);

// An icon, a value (accent when it can be tapped) and a small label.
class MetaStat : public KitWidget {
    Q_OBJECT
  public:
    MetaStat(ui::IconGlyph icon, const QString& label, const QString& value, std::function<void()> onTap = nullptr,
             QWidget* parent = nullptr);
    QString value() const;

  protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    std::function<void()> onTap_;
    KitText* value_;
};

// The member's own card: rank badge, name and pool, three figures, footer. Also the shared image.
class MyStatsCard : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    MyStatsCard(const PoolMemberStats& entry, const FocusPoolModel& pool, QWidget* parent = nullptr);
    const PoolMemberStats& entry() const { return entry_; }
    QColor kitFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    PoolMemberStats entry_;
};

class LeaderboardRow : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    LeaderboardRow(const PoolMemberStats& entry, bool own, bool menu, std::function<void()> onRemove,
                   std::function<void()> onBlock, QWidget* parent = nullptr);
    QColor kitFill() const override;
    const PoolMemberStats& entry() const { return entry_; }
    bool own() const { return own_; }
    QAbstractButton* menuButton() const { return menu_; }
    static QColor rankColor(std::int64_t rank, const QWidget* context);
    // The menu's entries run these (tests trigger them directly).
    void triggerRemove() const;
    void triggerBlock() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    PoolMemberStats entry_;
    bool own_;
    QAbstractButton* menu_ = nullptr;
    std::function<void()> onRemove_, onBlock_;
};

class PoolDetailScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit PoolDetailScreen(std::string poolId, QWidget* parent = nullptr);

    QCoro::Task<> load();
    QCoro::Task<> joinPool();
    QCoro::Task<> leavePool();
    QCoro::Task<> removeMember(PoolMemberStats member);
    QCoro::Task<> blockMember(PoolMemberStats member);
    // The saved card's path; none when there is no card or saving failed.
    std::optional<QString> shareCard();
    QCoro::Task<bool> confirmMemberAction(QString confirmLabel, QString message, QString title);

    bool loading() const { return loading_; }
    bool isMember() const { return member_; }
    bool joining() const { return joining_; }
    const std::optional<FocusPoolModel>& pool() const { return pool_; }
    const std::vector<PoolMemberStats>& entries() const { return entries_; }
    std::optional<PoolMemberStats> myStats() const;
    bool isOwner() const;
    int loads() const { return loads_; }

    // Parts for tests.
    ObsidianScaffold* scaffold() const { return scaffold_; }
    QList<LeaderboardRow*> rows() const;
    MyStatsCard* statsCard() const { return card_; }
    QAbstractButton* joinButton() const { return join_; }
    QAbstractButton* shareButton() const { return share_; }
    QAbstractButton* leaveButton() const { return leave_; }
    QList<MetaStat*> metaStats() const;
    QString emptyText() const;
    QWidget* dialog() const { return dialog_; }
    ui::NoticeHost* noticeHost() const { return host_; }

  protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void restyle() override;

  private:
    void rebuild();
    QWidget* poolOverview();
    QWidget* poolLeaderboard();
    void back();
    QCoro::Task<> memberAction(PoolMemberStats member, bool block);

    std::string poolId_;
    bool loading_ = true;
    bool member_ = false;
    bool joining_ = false;
    std::vector<PoolMemberStats> entries_;
    std::optional<FocusPoolModel> pool_;
    std::uint64_t generation_ = 0;
    int loads_ = 0;
    bool wide_ = false;

    ui::NoticeHost* host_;
    QWidget* holder_;
    QPointer<QWidget> content_;
    QPointer<ObsidianScaffold> scaffold_;
    QPointer<MyStatsCard> card_;
    QPointer<QAbstractButton> join_;
    QPointer<QAbstractButton> share_;
    QPointer<QAbstractButton> leave_;
    QPointer<KitText> empty_;
    QPointer<QWidget> dialog_;
};

}  // namespace tavix
