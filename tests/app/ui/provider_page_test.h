#pragma once
// A main page on a provider world: the user, rules and focus state objects loaded from real store
// files with the local AI service, and the page shown through a router among stand-in pages (each
// an empty widget named by its path), in a themed window with an overlay host.
#include <gtest/gtest.h>

#include <QPointer>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/services/ai/ai_service.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"
#include "tests/support/screen_window.h"

namespace tavix::providertest {

class ProviderPageTest : public ::testing::Test {
  protected:
    // The three state objects, loaded on the world env_ (made by the caller).
    void loadStateObjects() {
        AiService::setInstance(&ai_);
        users_ = std::make_unique<UserProvider>();
        rules_ = std::make_unique<FocusRulesProvider>();
        focus_ = std::make_unique<FocusProvider>();
        runSync(users_->loadUser(*env_->storage));
        runSync(rules_->init());
        settle();
    }
    // Waits until the page and the state objects have no work left, then removes the state objects
    // (the world stays for the caller to remove).
    void stopStateObjects(const std::function<bool()>& pageIdle) {
        settle([&] {
            return pageIdle() && focus_->backgroundWork() == 0 && users_->backgroundWork() == 0 &&
                   rules_->backgroundWork() == 0;
        });
        focus_.reset();
        rules_.reset();
        users_.reset();
        AiService::setInstance(nullptr);
    }

    // A window of that size showing `path`, whose page `makePage` builds; `others` are the stand-in
    // routes the page may go to.
    void openRouted(QSize size, bool light, const QString& path, std::function<QWidget*()> makePage,
                    const QStringList& others) {
        window_ = testsupport::themedWindow(size, light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        router_ = std::make_unique<ui::Router>();
        router_->addRoute({path, [makePage](const ui::RouteState&) -> QWidget* { return makePage(); }});
        for (const QString& other : others) {
            router_->addRoute({other, [other](const ui::RouteState&) -> QWidget* {
                                   auto* w = new QWidget();
                                   w->setObjectName(other);
                                   return w;
                               }});
        }
        testsupport::pageLayout(window_.get())->addWidget(router_->view());
        ui::OverlayHost::install(window_.get());
        router_->go(path);
        window_->show();
        ui::MediaInfo::broadcast(window_.get());
    }
    // Goes to the stand-in `other` and waits until `gone` holds, then removes the router and window.
    void closeRouted(const QString& other, const std::function<bool()>& gone) {
        if (!router_) return;
        router_->go(other);
        settle([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return gone();
        });
        router_.reset();
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        settle();
    }

    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<UserProvider> users_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<FocusProvider> focus_;
    LocalAiService ai_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<ui::Router> router_;
};

}  // namespace tavix::providertest
