#pragma once
// The profile page: name and goal (editable in place), today's figures, the account actions, the
// legal links and the danger zone (account deletion when signed in, local reset otherwise).
#include <QPointer>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/widgets/obsidian_scaffold.h"

namespace tavix {

class TavixButton;
class TavixTextArea;
class TavixTextField;

class ProfileScreen final : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit ProfileScreen(QWidget* parent = nullptr);
    bool editing() const { return editing_; }
    bool busy() const { return busy_; }
    bool signingOut() const { return signingOut_; }
    bool signedIn() const;
    void setEditing(bool on);
    TavixButton* dangerButton() const { return danger_; }

    QCoro::Task<> saveProfile();
    QCoro::Task<> changePassword();
    QCoro::Task<> signOut();
    QCoro::Task<> deleteAccount();
    QCoro::Task<> resetLocalData();
    QCoro::Task<> clearLocalData();
    void rebuild();

    static constexpr const char* kWebsite = "https://tavix.app";
    static constexpr const char* kSupport1 = "support@tavix.app";
    static constexpr const char* kSupport2 = "help@tavix.app";

  protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QCoro::Task<bool> showTypedConfirmation(QString confirmLabel, QString required, QString hint,
                                            QString message, QString title);
    // Today's focus minutes, as the page shows them.
    std::int64_t todayFigure() const;
    QString nameText_;
    QString goalText_;
    TavixTextField* nameEdit_ = nullptr;
    TavixTextArea* goalEdit_ = nullptr;
    TavixButton* danger_ = nullptr;
    QPointer<QWidget> editAction_;  // "Edit profile", or "Save" while editing
    bool editing_ = false;
    bool busy_ = false;
    bool signingOut_ = false;
    bool built_ = false;
    bool wide_ = false;
    // A notice came while the page was hidden: the user's (the body again) or the focus state's
    // (the body again when today's figure moved).
    bool userStale_ = false;
    bool focusStale_ = false;
    std::int64_t shownToday_ = -1;
};

}  // namespace tavix
