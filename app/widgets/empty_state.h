#pragma once
// The block for a list or page with nothing to show: icon, title, message and up to two buttons.
#include <functional>

#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

class QVBoxLayout;

namespace tavix {

class TavixButton;

struct EmptyStateOptions {
    ui::IconGlyph icon;
    QString title;
    QString message;
    QString actionLabel;
    std::function<void()> onAction;
    QString secondaryLabel;
    std::function<void()> onSecondary;
    bool compact = false;
    // The action is filled unless the page's one primary action stands elsewhere (then outlined).
    bool actionIsPrimary = true;
};

class TavixEmptyState : public KitWidget {
    Q_OBJECT
  public:
    explicit TavixEmptyState(const EmptyStateOptions& options, QWidget* parent = nullptr);
    TavixButton* actionButton() const { return action_; }
    TavixButton* secondaryButton() const { return secondary_; }
    bool hasButtons() const { return action_ || secondary_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

  private:
    int layoutAt(int width, bool apply);
    EmptyStateOptions o_;
    KitText* title_;
    KitText* message_;
    QWidget* buttons_ = nullptr;
    TavixButton* action_ = nullptr;
    TavixButton* secondary_ = nullptr;
    QRectF iconBox_;
};

}  // namespace tavix
