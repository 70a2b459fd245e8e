#pragma once
// The focus wrap (/focus-wrap): the user's focus over a period told in nine slides, ending on a
// card that is shared as a picture. Below 820 wide the slides are a swipeable story with progress
// bars; from 820 a chapter list, the story canvas and an "at a glance" panel stand side by side.
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/focus_rule.h"
#include "app/models/focus_wrap.h"
#include "app/screens/wrap/stat_slide.h"
#include "app/screens/wrap/story_pager.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/focus_order.h"

class QAbstractButton;

namespace tavix {

class FocusRulesProvider;
class WrapShareCard;

namespace ui {
class NoticeHost;
}

class FocusWrapScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit FocusWrapScreen(FocusRulesProvider* rules = nullptr, QWidget* parent = nullptr);
    ~FocusWrapScreen() override;

    WrapPeriod period() const { return period_; }
    bool loading() const { return loading_; }
    const std::optional<FocusWrapModel>& model() const { return model_; }
    int currentIndex() const { return index_; }
    bool wide() const { return wide_; }
    // Loads of the loading view so far (the first load counts one).
    int loadingViews() const { return loadingViews_; }

    // Computes and shows the wrap for the period; merges the cloud sessions and shows it again
    // when any arrived.
    QCoro::Task<> load();
    void setPeriod(WrapPeriod p);
    // Renders and saves the card; the saved path, none when the card is not in view or it failed.
    std::optional<QString> share();
    void goToSlide(int index);
    void close();

    // Parts for tests.
    StoryPager* pager() const { return pager_; }
    QList<QWidget*> slides() const;
    // Per progress segment: lit (white) or not; empty on the wide layout.
    QList<bool> litSegments() const;
    QList<QAbstractButton*> chapterRows() const;
    QAbstractButton* closeButton() const { return closeButton_; }
    QAbstractButton* headerShareButton() const { return headerShare_; }
    QStringList glanceValues() const;
    WrapShareCard* shareCard() const;
    ui::NoticeHost* noticeHost() const { return host_; }

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void rebuild();
    QWidget* buildStory();
    QList<QWidget*> buildSlides(const FocusWrapModel& m);
    QWidget* storyStack(const FocusWrapModel& m);
    QWidget* desktopWrap(const FocusWrapModel& m);
    QWidget* desktopStoryCanvas(const FocusWrapModel& m);
    void indexChanged(int index);
    const std::vector<FocusRule>& rules() const;

    FocusRulesProvider* rulesProvider_;
    WrapPeriod period_ = WrapPeriod::year;
    bool loading_ = true;
    std::optional<FocusWrapModel> model_;
    int index_ = 0;
    bool wide_ = false;
    int loadingViews_ = 0;
    std::uint64_t generation_ = 0;
    // The control the keyboard was on in the story a loading view replaced, for the next story.
    std::optional<ui::FocusedControl> focusedInStory_;

    ui::NoticeHost* host_;
    QWidget* content_ = nullptr;
    QWidget* contentHolder_;
    QPointer<StoryPager> pager_;
    QPointer<QWidget> progress_;
    QList<QPointer<StatSlide>> rulesSlides_;
    QList<QAbstractButton*> chapters_;
    QList<KitText*> glance_;
    QPointer<QAbstractButton> closeButton_;
    QPointer<QAbstractButton> headerShare_;
};

}  // namespace tavix
