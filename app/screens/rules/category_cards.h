#pragma once
// The four app categories as cards on the rules screen: square tiles in a strip below 900 px,
// wide row cards from 900 px. Each opens its category page; the never-allowed list is protected
// by the device's local authentication (open where there is none). App icons are decoded once per
// run on a background worker.
#include <QAbstractButton>
#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

class UserProvider;
struct UserModel;

struct CategoryCardModel {
    QString name;
    QString route;
    QColor colour;
    std::vector<std::string> apps;
    int siteCount = 0;
    bool isProtected = false;
    QString hint;
    bool placeholder = false;
    int total() const { return static_cast<int>(apps.size()) + siteCount; }
    // "Hidden", the hint, "<n> app(s)" or "None yet".
    QString subtitle() const;
};
// The four cards from a user record.
std::vector<CategoryCardModel> categoryCardModels(const UserModel& user);

// Base64 texts to image bytes; undecodable texts are left out.
std::map<std::string, QByteArray> decodeIconBatch(const std::map<std::string, std::string>& texts);

// The device's local authentication: whether it exists and the prompt. This desktop has none; tests
// install their own.
struct LocalAuthentication {
    std::function<QCoro::Task<bool>()> isSupported;
    std::function<QCoro::Task<bool>(QString reason)> authenticate;
    static LocalAuthentication& instance();
};
// True when the protected list may be opened.
QCoro::Task<bool> categoryAuthGate();

class AppCategoryCards : public KitWidget {
    Q_OBJECT
  public:
    explicit AppCategoryCards(bool showTitle, UserProvider* user = nullptr, QWidget* parent = nullptr);
    ~AppCategoryCards() override;

    // The card buttons as shown now, in order (accessible names are the category names).
    QList<QAbstractButton*> cards() const;
    QAbstractButton* card(const QString& name) const;
    bool wide() const { return wide_; }
    QCoro::Task<> open(CategoryCardModel model);

    // The process-wide decoded icons (none until the first load of the run finished).
    static const std::optional<std::map<std::string, QByteArray>>& decodedIcons();
    static void resetDecodedIconsForTests();
    static int loadsStarted();

  protected:
    void restyle() override;
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void rebuild();
    QCoro::Task<> load();
    UserProvider& user() const;

    bool showTitle_;
    UserProvider* user_;
    bool seen_ = false;
    bool wide_ = false;
    bool rail_ = false;
    int width_ = -1;
    QWidget* content_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
