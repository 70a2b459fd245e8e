#pragma once
// The wizard page that collects a new managed session: name, schedule (dates, repeating days, daily
// window), blocked programs and sites, and a review. Closes with a ManagedSessionDraft on "Create
// session", with nothing on Cancel or the close button.
#include <QAbstractButton>
#include <QDate>
#include <QMetaType>
#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/widgets/obsidian_scaffold.h"

class QScrollArea;
class QVBoxLayout;

namespace tavix {

class ObsidianProgressBar;
class TavixButton;
class TavixTextField;
class WrapLayout;

struct ManagedSessionDraft {
    std::string name;
    std::optional<std::pair<QDate, QDate>> dateRange;
    std::vector<std::int64_t> days;
    std::optional<std::string> startTime;
    std::optional<std::string> endTime;
    std::vector<std::string> blockedApps;
    std::vector<std::string> blockedSites;
};

struct ManagedWizardStep {
    int index;
    const char* title;
    const char* subtitle;
};
extern const std::array<ManagedWizardStep, 4> kManagedWizardSteps;

// Back (or Cancel on the first step) and Continue (or Create session on the last), at most the
// content width.
class WizardFooter : public KitWidget {
    Q_OBJECT
  public:
    WizardFooter(int step, std::function<void()> onBack, std::function<void()> onNext,
                 QWidget* parent = nullptr);
    void setStep(int step);
    TavixButton* backButton() const { return back_; }
    TavixButton* nextButton() const { return next_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TavixButton* back_;
    TavixButton* next_;
};

// A label in a fixed column and its value in bold beside it.
class ReviewLine : public KitWidget {
    Q_OBJECT
  public:
    ReviewLine(const QString& label, const QString& value, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString label() const;
    QString value() const;

  protected:
    void restyle() override;

  private:
    KitText* label_;
    KitText* value_;
};

// One entry of the wide layout's step list: a badge (check or number), the title and, for the
// current step, its subtitle on one line.
class WizardStepEntry : public QAbstractButton {
    Q_OBJECT
  public:
    WizardStepEntry(int index, QWidget* parent = nullptr);
    void setCurrent(int current);
    bool isCurrentStep() const { return current_ == index_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int index_;
    int current_ = 0;
};

class ManagedSessionBuilder final : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit ManagedSessionBuilder(QWidget* parent = nullptr);
    ~ManagedSessionBuilder() override;

    // "9:00 AM" for "09:00"; "All day" for none.
    static QString timeLabel(const std::optional<std::string>& time);
    // "No end date", or "Wed, Mar 11 – Fri, Mar 13".
    static QString dateRangeLabel(const std::optional<std::pair<QDate, QDate>>& range);
    // The days the date-range picker offers: 1 January of the previous year to 1 January five years on.
    static std::pair<QDate, QDate> rangeBounds(const QDate& today);

    int step() const { return step_; }
    void setStep(int step);
    bool wide() const { return wide_; }
    const std::optional<std::pair<QDate, QDate>>& dateRange() const { return range_; }
    const std::vector<std::int64_t>& days() const { return days_; }
    const std::optional<std::string>& startTime() const { return start_; }
    const std::optional<std::string>& endTime() const { return end_; }
    const std::set<std::string>& apps() const { return apps_; }
    const std::set<std::string>& sites() const { return sites_; }
    ManagedSessionDraft draft() const;

    TavixTextField* nameField() const { return name_; }
    TavixTextField* siteField() const { return site_; }
    WizardFooter* footer() const { return footer_; }
    QWidget* stepList() const { return stepList_; }
    WizardStepEntry* stepEntry(int index) const { return entries_[static_cast<size_t>(index)]; }
    KitText* stepLine() const { return stepLine_; }
    ObsidianProgressBar* progress() const { return progress_; }
    QAbstractButton* rangeRow() const { return rangeRow_; }
    QAbstractButton* dayChip(int day) const { return dayChips_[static_cast<size_t>(day)]; }
    TavixButton* fromButton() const { return from_; }
    TavixButton* toButton() const { return to_; }
    TavixButton* allDayButton() const { return allDay_; }
    QAbstractButton* appsButton() const { return appsButton_; }
    QAbstractButton* addSiteButton() const { return addSite_; }
    QList<QAbstractButton*> siteChips() const;
    QList<ReviewLine*> reviewLines() const { return review_; }
    QWidget* closeButton() const { return close_; }

    void toggleDay(std::int64_t day);
    void setAllDay();
    void addSite();
    void removeSite(const std::string& site);
    QCoro::Task<> pickTime(bool isStart);
    QCoro::Task<> pickRange();
    QCoro::Task<> pickApps();
    void continueStep();
    void back();
    // Closes the page without a draft.
    void cancel();

  protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    QWidget* stepContent(int step);
    void refresh();
    void rebuildSiteChips();
    void applyLayout();
    void finish(std::optional<ManagedSessionDraft> draft);

    int step_ = 0;
    bool wide_ = false;
    bool closed_ = false;
    std::optional<std::pair<QDate, QDate>> range_;
    std::vector<std::int64_t> days_{1, 2, 3, 4, 5};
    std::optional<std::string> start_ = std::string("09:00");
    std::optional<std::string> end_ = std::string("17:00");
    std::set<std::string> apps_;
    std::set<std::string> sites_;

    TavixTextField* name_;
    TavixTextField* site_;
    WizardFooter* footer_;
    QWidget* close_;
    QWidget* stepList_;
    QWidget* divider_;
    std::vector<WizardStepEntry*> entries_;
    QWidget* narrowHead_;
    KitText* stepLine_;
    ObsidianProgressBar* progress_;
    KitText* panelTitle_;
    KitText* panelSubtitle_;
    std::array<QWidget*, 4> pages_{};
    QWidget* panelBox_;
    QScrollArea* panelScroll_;
    QVBoxLayout* rightLayout_;
    bool ownScroll_ = false;
    QAbstractButton* rangeRow_ = nullptr;
    std::vector<QAbstractButton*> dayChips_;
    TavixButton* from_ = nullptr;
    TavixButton* to_ = nullptr;
    TavixButton* allDay_ = nullptr;
    QAbstractButton* appsButton_ = nullptr;
    QAbstractButton* addSite_ = nullptr;
    QWidget* siteChipBox_ = nullptr;
    WrapLayout* siteChipLayout_ = nullptr;
    QList<ReviewLine*> review_;
};

}  // namespace tavix

Q_DECLARE_METATYPE(tavix::ManagedSessionDraft)
