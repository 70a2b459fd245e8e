#pragma once
// The short way to a working profile for a signed-in user without a finished onboarding: the name
// the product should use and the discipline mode, stored as a finished onboarding.
#include <qcoro/qcorotask.h>
#include <optional>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

class BusyButton;
class ModeCard;
class TavixTextField;

class CompleteProfileScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit CompleteProfileScreen(QWidget* parent = nullptr);

    QString selectedMode() const { return selectedMode_; }
    bool saving() const { return saving_; }
    std::optional<QString> formError() const { return formError_; }
    bool canSubmit() const;
    QCoro::Task<> submit();

  signals:
    void settled();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void refresh();
    void select(const QString& key);

    TavixTextField* name_;
    KitText* error_;
    std::vector<ModeCard*> cards_;
    BusyButton* button_;
    QWidget* column_;
    QWidget* strip_;
    QString selectedMode_ = QStringLiteral("balanced");
    bool saving_ = false;
    std::optional<QString> formError_;
};

}  // namespace tavix
