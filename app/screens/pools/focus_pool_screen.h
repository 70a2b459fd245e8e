#pragma once
// Focus pools (/focus-pools): the pools the user belongs to (MY POOLS) and the ones offered for
// discovery (DISCOVER) with a search, joining by invite code, creating a pool, and opening a pool's
// page. Signed out, a sign-in card stands in for the lists. Below the desktop width the lists are
// two tabs; from it they are two panels side by side.
#include <QDate>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/focus_pool.h"
#include "app/widgets/date_range_picker.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/text_field.h"

class QAbstractButton;
class QCalendarWidget;
class QStackedWidget;
class QVBoxLayout;

namespace tavix {

class KitText;
class PoolCard;
class TavixTextField;

// Sends a pool notice to the pool's other members (pool id, title, body, the data's "event") through
// the push service, or through the sender installed (tests). Nobody waits for it.
using PoolNoticeSender = std::function<void(std::string poolId, std::string title, std::string body,
                                            std::string event)>;
void setPoolNoticeSender(PoolNoticeSender sender);
void sendPoolNotice(std::string poolId, std::string title, std::string body, std::string event);

// The date-range picker's bounds: yesterday to a year ahead.
std::pair<QDate, QDate> poolDateBounds(const QDate& today);

class CreatePoolSheet : public KitWidget {
    Q_OBJECT
  public:
    // (name, goal, start, end, display name or none, public) -> created; the sheet waits for it.
    using CreateCallback = std::function<QCoro::Task<bool>(std::string, std::string, DateTime, DateTime,
                                                           std::optional<std::string>, bool)>;
    CreatePoolSheet(const QString& initialDisplayName, CreateCallback onCreate, QWidget* parent = nullptr);

    QCoro::Task<> create();
    // Opens the picker; a chosen range replaces start and end.
    QCoro::Task<> pickDates();
    void setRange(const DateTime& start, const DateTime& end);

    TavixTextField* nameField() const { return name_; }
    TavixTextField* goalField() const { return goal_; }
    TavixTextField* displayNameField() const { return display_; }
    QAbstractButton* dateRow() const { return dateRow_; }
    QAbstractButton* publicSwitch() const { return switch_; }
    QAbstractButton* createButton() const { return createButton_; }
    DateTime start() const { return start_; }
    DateTime end() const { return end_; }
    bool isPublic() const { return public_; }
    bool creating() const { return creating_; }
    QString dateText() const;
    QString publicTitle() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void refresh();
    CreateCallback onCreate_;
    TavixTextField* name_;
    TavixTextField* goal_;
    TavixTextField* display_;
    QAbstractButton* dateRow_;
    QAbstractButton* switch_;
    QAbstractButton* createButton_;
    KitText* dateLabel_;
    KitText* publicTitle_;
    KitText* publicText_;
    DateTime start_, end_;
    bool public_ = true;
    bool creating_ = false;
};

class FocusPoolScreen : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit FocusPoolScreen(QWidget* parent = nullptr);

    QCoro::Task<> load();
    // Opens a pool's page; when it closes (left, joined or only looked at), the lists load again.
    QCoro::Task<> openPool(std::string poolId);
    QCoro::Task<> showJoinDialog(std::optional<FocusPoolModel> pool = std::nullopt);
    QCoro::Task<> showCreateDialog();
    bool ensureSignedIn();
    std::vector<FocusPoolModel> filteredPublicPools() const;

    bool loading() const { return loading_; }
    bool wide() const { return wide_; }
    const std::vector<FocusPoolModel>& myPools() const { return myPools_; }
    const std::vector<FocusPoolModel>& discoverablePools() const { return publicPools_; }
    QString searchText() const { return search_; }
    void setSearchText(const QString& text);
    int currentTab() const;
    void setCurrentTab(int index);

    // Parts for tests.
    QList<PoolCard*> cards(bool mine) const;
    TavixTextField* searchField() const { return searchField_; }
    QAbstractButton* clearSearchButton() const { return clear_; }
    QList<QAbstractButton*> tabButtons() const { return tabs_; }
    QAbstractButton* joinAction() const { return joinAction_; }
    QAbstractButton* createFab() const { return fab_; }
    QWidget* joinDialog() const { return joinDialog_; }
    CreatePoolSheet* createSheet() const { return sheet_; }
    QString noResultsText() const;

  protected:
    void restyle() override;

  private:
    void rebuild();
    void rebuildDiscover();
    QWidget* poolList(const std::vector<FocusPoolModel>& pools, bool mine, bool discover);
    QWidget* narrowBody();
    QWidget* wideBody();
    QWidget* panel(bool mine);
    QCoro::Task<> join(QPointer<QWidget> dialog, QString code, QString displayName);
    QCoro::Task<bool> createPool(std::string name, std::string goal, DateTime start, DateTime end,
                                 std::optional<std::string> displayName, bool isPublic);

    bool loading_ = true;
    bool wide_ = false;
    bool signedIn_ = false;
    std::uint64_t generation_ = 0;
    QString search_;
    std::vector<FocusPoolModel> myPools_, publicPools_;
    int tab_ = 0;

    QPointer<QWidget> content_;
    QPointer<QStackedWidget> stack_;
    QPointer<QWidget> discoverList_;
    QPointer<TavixTextField> searchField_;
    QPointer<QAbstractButton> clear_;
    QList<QAbstractButton*> tabs_;
    QAbstractButton* joinAction_;
    QPointer<QAbstractButton> fab_;
    QPointer<QWidget> joinDialog_;
    QPointer<CreatePoolSheet> sheet_;
    QPointer<KitText> noResults_;
};

}  // namespace tavix
