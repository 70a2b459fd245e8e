/*
 * Keeps a list of visited shell locations, without queries or duplicates, and answers back
 * requests from it. Pages reach handlePop through the installed interceptor; it shortens the list
 * and sends the router to the new last entry, or turns to promptExit when fewer than two entries
 * remain.
 */
#include "app/screens/shell/back_trail.h"

#include <QPointer>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/theme/palette.h"
#include "app/widgets/dialogs.h"
#include "common/clock.h"
#include "engine/ui/back.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/router.h"

namespace tavix {

AppBackTrail& AppBackTrail::instance() {
    static AppBackTrail trail;
    return trail;
}

QString AppBackTrail::normalize(const QString& location) {
    const int q = location.indexOf(QLatin1Char('?'));
    return q >= 0 ? location.left(q) : location;
}

// Returning to a known location cuts the trail back to it: with "/dashboard", "/rules",
// "/settings", recording "/rules" leaves the first two. An empty location is ignored.
void AppBackTrail::record(const QString& location, bool seed) {
    const QString loc = normalize(location);
    if (loc.isEmpty()) return;
    const int at = entries_.indexOf(loc);
    if (at >= 0) entries_.erase(entries_.begin() + at, entries_.end());
    if (seed && entries_.isEmpty() && loc != QLatin1String("/dashboard"))
        entries_.append(QStringLiteral("/dashboard"));
    entries_.append(loc);
}

void AppBackTrail::handlePop(QWidget* context) {
    if (!entries_.isEmpty() && entries_.last() == QLatin1String("/focus")) {
        const FocusProvider& focus = AppStateScope::instance().focus();
        const bool live =
            focus.session() && (focus.state() == FocusState::running || focus.state() == FocusState::paused);
        // The trail stays unchanged, and the interceptor still reports the press as handled, so
        // nothing else acts on it.
        if (live) return;
    }
    ui::Router* router = ui::Router::of(context);
    if (entries_.size() < 2) {
        if (!promptExit(context) && router) router->requestAppClose();
        return;
    }
    entries_.removeLast();
    ui::haptics::selectionClick();
    if (router) router->goBack(entries_.last());
}

// A press 1.5 s after the prompt returns false; one after exactly 2 s prompts again.
bool AppBackTrail::promptExit(QWidget* context) {
    const std::int64_t now = Clock::instance().monotonicNanos();
    if (lastExitPromptAt_ && now - *lastExitPromptAt_ < kExitWindowNanos) return false;
    lastExitPromptAt_ = now;
    ui::haptics::selectionClick();
    ui::NoticeHost* host = context ? ui::NoticeHost::of(context) : nullptr;
    // The time is already stored, so a second press counts even without a host to show the notice.
    if (!host) return true;
    host->hideCurrent();
    SnackOptions options;
    options.durationMs = 2000;
    options.background = TavixPalette::tavixSurface(context);
    options.textColor = TavixPalette::tavixOnSurface(context);
    showTavixSnack(context, QStringLiteral("Press back again to exit TAVIX"), options);
    return true;
}

void AppBackTrail::resetForTests() {
    entries_.clear();
    lastExitPromptAt_.reset();
}

void installShellBackInterceptor(QWidget* page) {
    QPointer<QWidget> guard(page);
    ui::BackInterceptor::install(page, [guard]() -> bool {
        if (!guard) return false;
        ui::Router* router = ui::Router::of(guard);
        if (router && router->canPop()) return false;  // a page above it pops first
        AppBackTrail::instance().handlePop(guard);
        return true;
    });
}

}  // namespace tavix
