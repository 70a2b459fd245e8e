#pragma once
// The focus wrap (/focus-wrap): the user's focus over a period told in nine slides, ending on a
// card that is shared as a picture. Below 820 wide the slides are a swipeable story with progress
// bars; from 820 a chapter list, the story canvas and an "at a glance" panel stand side by side.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/focus_rule.h"
#include "app/models/focus_wrap.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

class QAbstractButton;

namespace tavix {

class FocusRulesProvider;
class WrapShareCard;

namespace ui {
class NoticeHost;
}

// ---- Figures and texts of the slides ----
// Completed sessions, or the started ones when none was completed.
std::int64_t wrapSessionsFigure(const FocusWrapModel& m);
bool wrapShowsStarted(const FocusWrapModel& m);
QString wrapSessionsLabel(const FocusWrapModel& m);
QString wrapSessionsLine(const FocusWrapModel& m);
QString wrapFocusLine(const FocusWrapModel& m);
// The enabled rules' count and the rules slide's line.
int wrapEnabledRules(const std::vector<FocusRule>& rules);
QString wrapRulesLine(const std::vector<FocusRule>& rules);
// "WEEK", "MONTH", "YEAR", "ALL TIME".
QString wrapPeriodChipLabel(WrapPeriod p);
// "NONE", "MINIMALIST", "BLOCKING", "BOTH".
QString wrapModeName(SessionMode mode);
QColor wrapModeColor(SessionMode mode);
// The text handed over with the card.
QString wrapShareText(const FocusWrapModel& m);
QStringList wrapChapters();
// The product's web address on the card: WEB_ADDRESS of the app's configuration, else "tavix.app".
QString wrapWebAddress();

// The active flag of the slide below it; a slide outside any scope counts as active.
class ActiveScope : public QWidget {
    Q_OBJECT
  public:
    explicit ActiveScope(QWidget* child, QWidget* parent = nullptr);
    bool active() const { return active_; }
    void setActive(bool on);
    QWidget* child() const { return child_; }
    static bool of(const QWidget* w);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    QWidget* child_;
    bool active_ = false;
};

// A figure on its gradient: icon, label, value and line, each rising into place on its own part of
// a 720 ms animation that plays whenever the slide becomes active.
class StatSlide : public QWidget {
    Q_OBJECT
  public:
    struct Spec {
        QColor from, to;
        bool fromTopCentre = false;
        QString label, value, line;
        ui::IconGlyph icon;
        QColor accent;
        double valueSize = 84;
        double valueSpacing = -3;
        bool animated = true;
    };
    explicit StatSlide(Spec spec, QWidget* parent = nullptr);
    const Spec& spec() const { return spec_; }
    void setSpec(Spec spec);
    // 0..1 through the rise (1 when still).
    double progress() const;
    int plays() const { return plays_; }
    // Re-reads ActiveScope::of: plays on becoming active, resets on becoming inactive.
    void scopeChanged();

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    Spec spec_;
    QVariantAnimation* anim_;
    bool lastActive_ = false;
    int plays_ = 0;
};

class ModeSlide : public StatSlide {
    Q_OBJECT
  public:
    explicit ModeSlide(const FocusWrapModel& m, QWidget* parent = nullptr);
    static Spec specFor(const FocusWrapModel& m);
};

class IntroSlide : public QWidget {
    Q_OBJECT
  public:
    IntroSlide(const FocusWrapModel& m, WrapPeriod selected, bool wide, QWidget* parent = nullptr);
    QAbstractButton* chip(WrapPeriod p) const { return chips_[static_cast<int>(p)]; }
    QString periodText() const { return period_; }

  signals:
    void periodChosen(WrapPeriod p);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QString period_;
    bool wide_;
    QAbstractButton* chips_[4] = {};
};

// The shareable card: period, focus time and six figures.
class WrapShareCard : public QWidget {
    Q_OBJECT
  public:
    explicit WrapShareCard(const FocusWrapModel& m, QWidget* parent = nullptr);
    void setModel(const FocusWrapModel& m);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The card's texts top to bottom (tests).
    QStringList texts() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double layout(QPainter* p, double width) const;
    FocusWrapModel m_;
};

class SummarySlide : public QWidget {
    Q_OBJECT
  public:
    explicit SummarySlide(const FocusWrapModel& m, QWidget* parent = nullptr);
    WrapShareCard* card() const { return card_; }
    QAbstractButton* shareButton() const { return share_; }

  signals:
    void shareRequested();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    WrapShareCard* card_;
    QAbstractButton* share_;
};

// A horizontally paging view: one page in view, dragged with the mouse, moved by keys and wheel.
class StoryPager : public QWidget {
    Q_OBJECT
  public:
    explicit StoryPager(QWidget* parent = nullptr);
    void setPages(const QList<QWidget*>& pages);
    int count() const { return pages_.size(); }
    QWidget* page(int i) const { return pages_.value(i); }
    int currentIndex() const { return index_; }
    double offset() const { return offset_; }
    // Moves to a page (280 ms, ease-out cubic; at once when animations are off).
    void animateTo(int index);
    void jumpTo(int index);

  signals:
    void currentChanged(int index);

  protected:
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void wheelEvent(QWheelEvent*) override;

  private:
    void setOffset(double offset);
    void place();
    QList<QWidget*> pages_;
    double offset_ = 0;
    int index_ = 0;
    QVariantAnimation* anim_;
    std::optional<QPointF> pressAt_;
    double pressOffset_ = 0;
    double wheelAccum_ = 0;
};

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
