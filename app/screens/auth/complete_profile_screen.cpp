/*
 * Lets a signed-in user give a name and pick a mode, saves both through the user provider and
 * moves on to "/onboarding". The constructor builds a scrolling column above a fixed button strip
 * and fills it from the stored user. Input then changes selectedMode_ or formError_, and refresh()
 * carries those fields and saving_ over to the widgets, so a change to any of them needs a
 * refresh() after it to show. submit() is a coroutine that may outlive the page, so it checks a
 * QPointer after each wait.
 */
#include "app/screens/auth/complete_profile_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/providers/user_provider.h"
#include "app/screens/auth/auth_kit.h"
#include "app/providers/app_state.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/storage/storage_service.h"
#include "app/widgets/brand.h"
#include "app/widgets/text_field.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/router.h"

namespace tavix {

CompleteProfileScreen::CompleteProfileScreen(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("CompleteProfileScreen"));
    column_ = new QWidget();
    column_->setMaximumWidth(520);
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(20, 28, 20, 24);
    col->setSpacing(0);
    auto* brand = new TavixBrandLockup(24);
    col->addWidget(brand);
    col->addSpacing(24);
    col->addWidget(authTitle(QStringLiteral("Complete your profile")));
    col->addSpacing(8);
    col->addWidget(authBody(QStringLiteral("Two quick things and TAVIX is ready to protect your focus.")));
    col->addSpacing(28);
    col->addWidget(authLabel(QStringLiteral("WHAT SHOULD TAVIX CALL YOU?")));
    col->addSpacing(8);
    name_ = new TavixTextField();
    name_->setObjectName(QStringLiteral("ProfileName"));
    name_->setHint(QStringLiteral("Your name"));
    col->addWidget(name_);
    error_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(R::of(w).sp(13)).withWeight(600).withColor(authErrorRed());
    });
    error_->setObjectName(QStringLiteral("ProfileError"));
    error_->setWordWrap(true);
    error_->setContentsMargins(0, 8, 0, 0);
    col->addWidget(error_);
    col->addSpacing(24);
    col->addWidget(authLabel(QStringLiteral("CHOOSE YOUR MODE")));
    col->addSpacing(6);
    col->addWidget(authBody(QStringLiteral("How hard should TAVIX hold the line? You can change this anytime."), 13));
    col->addSpacing(14);
    for (const ModeOption& option : modeOptions()) {
        auto* card = new ModeCard(option);
        const QString key = QString::fromLatin1(option.key);
        // The key is captured by value because option ends with its loop pass, while the click
        // comes much later.
        connect(card, &QAbstractButton::clicked, this, [this, key] { select(key); });
        cards_.push_back(card);
        col->addWidget(card);
        col->addSpacing(10);
    }
    ui::ArrowKeyGroup::installChoice(QList<QWidget*>(cards_.begin(), cards_.end()));
    col->addStretch(1);

    auto* inner = new QWidget();
    auto* innerLayout = new QHBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    // Centred by stretches, not by an alignment: an aligned item is asked its height for the whole
    // row's width, and the mode cards would be given the height of one-line descriptions.
    innerLayout->addStretch(1);
    innerLayout->addWidget(column_);
    innerLayout->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(inner);
    // Resizable, so inner grows to the viewport; without that the stretches would have no spare
    // width to share around the column.
    scroll->setWidgetResizable(true);
    styleScrollArea(scroll, this);

    strip_ = new QWidget();
    auto* stripLayout = new QHBoxLayout(strip_);
    stripLayout->setContentsMargins(20, 10, 20, 16);
    button_ = new BusyButton(QStringLiteral("ENTER TAVIX"));
    button_->setObjectName(QStringLiteral("EnterTavix"));
    // 480 is the column's 520 less its two side margins of 20, so on a wide page the button is no
    // wider than the fields above.
    button_->setMaximumWidth(480);
    stripLayout->addWidget(button_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll, 1);
    layout->addWidget(strip_);

    // The stored name and mode fill the page.
    const UserModel& user = AppStateScope::instance().user().user();
    const std::string name = ContentSafetyService::clean(user.name, 40);
    if (!name.empty()) name_->setText(QString::fromStdString(name));
    const QString mode = QString::fromStdString(user.disciplineMode);
    // A stored mode that matches no option is ignored, and selectedMode_ keeps its default
    // "balanced".
    for (const ModeOption& o : modeOptions())
        if (mode == QLatin1String(o.key)) selectedMode_ = mode;

    // Connected after the prefill, so setText above does not run this slot. An edit drops the old
    // error and weighs the button anew.
    connect(name_, &TavixTextField::textChanged, this, [this](const QString&) {
        formError_.reset();
        refresh();
    });
    connect(name_, &TavixTextField::submitted, this, [this] { fireAndForget(submit(), "[Profile] submit"); });
    connect(button_, &QAbstractButton::clicked, this, [this] { fireAndForget(submit(), "[Profile] submit"); });
    refresh();
}

// Counts the trimmed text, before any cleaning: " A " gives 1 and is refused, "Al" gives 2 and
// passes.
bool CompleteProfileScreen::canSubmit() const {
    return name_->text().trimmed().size() >= 2 && !saving_;
}

void CompleteProfileScreen::select(const QString& key) {
    selectedMode_ = key;
    refresh();
}

void CompleteProfileScreen::refresh() {
    for (ModeCard* c : cards_) c->setSelected(selectedMode_ == QLatin1String(c->option().key));
    error_->setText(formError_.value_or(QString()));
    error_->setVisible(formError_.has_value());
    button_->setBusy(saving_);
    button_->setEnabled(canSubmit());
}

void CompleteProfileScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    // Follows the page up to 520: a width of 400 gives 400, a width of 900 gives 520.
    column_->setFixedWidth(std::min(520, width()));
    strip_->setFixedWidth(width());
}

QCoro::Task<> CompleteProfileScreen::submit() {
    // Needed although refresh() disables the button, since the name field's submitted signal comes
    // here as well.
    if (!canSubmit()) co_return;
    QPointer<CompleteProfileScreen> self(this);
    const std::string name = ContentSafetyService::clean(name_->text().toStdString(), 40);
    const ContentSafetyResult check = ContentSafetyService::validate(name, "Name");
    if (!check.ok) {
        formError_ = QString::fromStdString(check.reason.value_or(kUnsafeContentMessage));
        refresh();
        emit settled();
        co_return;
    }
    // Set before the first co_await, so a second submit during the save is turned away by
    // canSubmit().
    saving_ = true;
    formError_.reset();
    refresh();
    // Held in a local because the page may be gone when a handler runs; members are touched only
    // after the self check below.
    std::optional<QString> failure;
    try {
        StorageService* storage = co_await StorageService::getInstance();
        if (!self) co_return;
        // The name and mode only: the onboarding conversation that follows finishes the setup.
        auto storing =
            AppStateScope::instance().user().saveProfile(selectedMode_.toStdString(), name, *storage);
        co_await storing;
    } catch (const FormatError& e) {
        // A FormatError's own text is shown to the user; other exceptions get a fixed sentence and
        // their details go to the log.
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        // A failing store must not leave the page busy: say so and let the user try again.
        log::debug(std::string("[Profile] save failed: ") + e.what());
        failure = QStringLiteral("Could not save your profile. Please try again.");
    }
    if (!self) co_return;
    if (failure) {
        saving_ = false;
        formError_ = failure;
        refresh();
        emit settled();
        co_return;
    }
    // saving_ stays true after a successful save, so the button remains busy and no second save
    // starts while the router moves on.
    emit settled();
    if (ui::Router* router = ui::Router::of(this) ? ui::Router::of(this) : ui::Router::primary())
        router->go(QStringLiteral("/onboarding"));
}

}  // namespace tavix
