#pragma once
// The managed sessions of one organisation, as a block of the admin console: a header with "New
// session", a note when several sessions are active at once, and one row per session that opens its
// detail page. "New session" runs the wizard, creates the session with its policy and opens it.
#include <QAbstractButton>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/org_models.h"
#include "app/widgets/kit_base.h"

class QVBoxLayout;

namespace tavix {

class ManagedModeProvider;
struct ManagedSessionDraft;
class TavixSkeleton;

// One session's row: event icon, name, status and schedule line (green while active), chevron.
class EventRow : public QAbstractButton {
    Q_OBJECT
  public:
    EventRow(const OrgEvent& event, bool active, QWidget* parent = nullptr);
    const OrgEvent& event() const { return event_; }
    QString title() const;
    QString subtitle() const;
    bool active() const { return active_; }
    KitText* subtitleText() const { return subtitle_; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    OrgEvent event_;
    bool active_;
    KitText* title_;
    KitText* subtitle_;
};

class EventsSection : public KitWidget {
    Q_OBJECT
  public:
    EventsSection(std::string orgId, std::string orgName, std::string orgEnrollCode,
                  ManagedModeProvider& state, QWidget* parent = nullptr);
    ~EventsSection() override;

    // "Scheduled · Mon–Fri · 9:00 AM – 5:00 PM · 3 apps · 2 websites".
    static QString subtitleFor(const OrgEvent& event, bool active);
    // The local [first 00:00:00, last 23:59:59] of a draft's date range; none without one.
    static std::pair<std::optional<DateTime>, std::optional<DateTime>> rangeInstants(
        const ManagedSessionDraft& draft);
    // The session to open after a creation: the reloaded entry with the new id; else, when the
    // policy was written, the created session carrying the draft's policy; else the created one.
    static OrgEvent sessionToOpen(const std::vector<OrgEvent>& reloaded, const OrgEvent& created,
                                  const ManagedSessionDraft& draft, bool policyWritten);

    const std::string& orgId() const { return orgId_; }
    bool loading() const { return loading_; }
    const std::vector<OrgEvent>& sessions() const { return sessions_; }
    QAbstractButton* newSessionButton() const { return newSession_; }
    QWidget* overlapNote() const { return note_; }
    KitText* overlapText() const { return noteText_; }
    TavixSkeleton* skeleton() const { return skeleton_; }
    KitText* emptyText() const { return empty_; }
    QList<EventRow*> rows() const;

    QCoro::Task<> load();
    void openEvent(const OrgEvent& event);
    QCoro::Task<> createEvent();
    void toast(const QString& text);

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void rebuild();
    // Opens the page and shows the notice on it.
    void openEvent(const OrgEvent& event, const QString& notice);

    const std::string orgId_;
    const std::string orgName_;
    const std::string orgEnrollCode_;
    ManagedModeProvider& state_;
    std::vector<OrgEvent> sessions_;
    bool loading_ = true;
    bool started_ = false;
    QAbstractButton* newSession_;
    QWidget* note_;
    KitText* noteText_;
    TavixSkeleton* skeleton_;
    KitText* empty_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
};

}  // namespace tavix
