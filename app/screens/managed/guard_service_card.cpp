// The guard-service card: install and start the guard service for every user, or stop and remove it.
#include "app/screens/managed/admin_kit.h"
#include "app/screens/managed/admin_panel.h"

namespace tavix {

using namespace adminkit;

// Both variants use the same two buttons and handlers and differ in wording and arrangement: the
// console variant puts the buttons together in a wrap layout, the other one stacks them at full
// width below an icon heading.
AdvancedProtectionCard::AdvancedProtectionCard(Variant variant, QWidget* parent)
    : KitWidget(parent), variant_(variant) {
    setObjectName(QStringLiteral("AdvancedProtectionCard"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 10));
    // Created without a parent. Each branch below adds both buttons to a layout, which gives them
    // their owner, so a new variant has to place both as well.
    enable_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Install guard service"));
    enable_->setObjectName(QStringLiteral("EnableAppLocker"));
    enable_->setIcon(icons::lock);
    disable_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Remove guard service"));
    disable_->setObjectName(QStringLiteral("DisableAppLocker"));
    disable_->setIcon(icons::lockOpen);
    // Both buttons lead to run(); the flag is true for installing and false for removing.
    connect(enable_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(run(true), "[Enterprise] AppLocker"); });
    connect(disable_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(run(false), "[Enterprise] AppLocker"); });
    if (variant_ == Variant::console) {
        v->addWidget(shieldTitle(QStringLiteral("Guard service for every user"), 17, 800));
        v->addWidget(
            shieldText(QStringLiteral("Install and start the Tavix guard service for every user of this "
                                      "computer, so managed sessions keep blocking while Tavix is closed. "
                                      "Removing it stops the service and restores the hosts file."),
                       13.5));
        auto* buttons = new QWidget;
        auto* wrap = new WrapLayout(buttons);
        wrap->setContentsMargins(0, 0, 0, 0);
        wrap->setSpacings(dp(this, 10), dp(this, 10));
        wrap->addWidget(enable_);
        wrap->addWidget(disable_);
        v->addWidget(buttons);
    } else {
        auto* head = new QWidget;
        auto* h = new QHBoxLayout(head);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 10));
        auto* icon = new ui::IconView(icons::shield, R::of(this).dp(22));
        icon->setColor(currentModeAccent());
        h->addWidget(icon, 0, Qt::AlignVCenter);
        h->addWidget(shieldTitle(QStringLiteral("Guard service for every user"), 16), 1);
        v->addWidget(head);
        v->addWidget(
            shieldText(QStringLiteral("Managed Mode blocks through the Tavix guard. Install and start its "
                                      "service for every user of this computer, or stop and remove it "
                                      "(the hosts file is restored)."),
                       13));
        enable_->setFullWidth(true);
        disable_->setFullWidth(true);
        v->addWidget(enable_);
        v->addWidget(disable_);
    }
}

// Runs one install or removal from click to message. Both buttons are locked during the wait,
// whichever was clicked, because the two actions work on the same service.
QCoro::Task<> AdvancedProtectionCard::run(bool apply) {
    QPointer<AdvancedProtectionCard> self(this);
    // A call made while another is under way is dropped, not queued.
    if (running_) co_return;
    // One administrator prompt at a time; the buttons wait for its outcome.
    running_ = true;
    enable_->setEnabled(false);
    disable_->setEnabled(false);
    // Holds the message of a failure; no value means success.
    std::optional<std::string> error;
    if (apply)
        error = co_await EnterpriseEnforcementService::applyAppLocker();
    else
        error = co_await EnterpriseEnforcementService::clearAppLocker();
    // The card may have been destroyed during the wait, so this comes before any member is
    // touched.
    if (!self) co_return;
    running_ = false;
    // Restored on success and failure alike, so that a failed attempt can be repeated.
    enable_->setEnabled(true);
    disable_->setEnabled(true);
    // A hidden card shows no message. The check comes after the buttons are restored, so they work
    // again when the card reappears.
    if (!isVisible()) co_return;
    const QString done =
        apply ? QStringLiteral("Guard service installed and started for every user.")
              : QStringLiteral("Guard service stopped and removed. The hosts file is restored.");
    // The service's own message takes precedence over the success text chosen above.
    showTavixSnack(this, error ? q(*error) : done);
}

}  // namespace tavix
