#pragma once
// Spreads a page's cards over one, two or three columns by window width. On desktop widths the
// columns can scroll on their own (independent), with the header of the section at the top of the
// list pinned above it.
#include <QPointer>
#include <functional>

#include "app/widgets/kit_base.h"

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tavix {

// An empty sized box: a gap among cards. Columns drop these before dealing the cards out.
class SpacerBox : public QWidget {
    Q_OBJECT
  public:
    explicit SpacerBox(int height = 0, QWidget* parent = nullptr);
};

// A header and a body. The header is made by a function because an independent column shows the
// active section's header a second time, pinned above its list.
class ResponsiveColumnSection : public KitWidget {
    Q_OBJECT
  public:
    ResponsiveColumnSection(std::function<QWidget*()> header, QWidget* body, QWidget* parent = nullptr);
    QWidget* makeHeader() const { return headerFn_ ? headerFn_() : nullptr; }
    QWidget* header() const { return header_; }
    QWidget* body() const { return body_; }
    // Inside an independent column: the header in a 54-high box (hidden for the first section).
    void setColumnMode(bool inColumn, bool showHeader, int spacing);

  private:
    std::function<QWidget*()> headerFn_;
    QWidget* headerBox_;
    QWidget* header_ = nullptr;
    QWidget* body_;
    QVBoxLayout* layout_;
};

class IndependentColumn : public QWidget {
    Q_OBJECT
  public:
    IndependentColumn(const QList<QWidget*>& children, int spacing, QWidget* parent = nullptr);
    void setChildren(const QList<QWidget*>& children);
    QList<QWidget*> children() const;
    int activeSection() const { return active_; }
    QScrollArea* list() const { return scroll_; }
    QWidget* pinnedHeader() const { return pinned_; }
    // Re-computes the active section from the scroll position (runs on every scroll).
    void updateActive();
    // Where the list comes to rest from a scroll to value: its top edge, under the pinned header,
    // cuts through no text; it moves on past a text it would cut, or back to show it whole when
    // scrolling up or at the list's end.
    int restingValue(int value, int direction) const;

  private:
    void setPinned();
    QTimer* rest_;
    int lastValue_ = 0;
    int direction_ = 1;
    QList<QPointer<QWidget>> children_;
    QList<QPointer<ResponsiveColumnSection>> sections_;
    int spacing_;
    int active_ = 0;
    QWidget* pinBox_;
    QWidget* pinned_ = nullptr;
    bool pinning_ = false;  // a header being put in place
    bool repin_ = false;    // and the active section changed meanwhile
    QScrollArea* scroll_;
    QWidget* listBody_;
    QVBoxLayout* listLayout_;
};

class ResponsiveColumns : public KitWidget {
    Q_OBJECT
  public:
    ResponsiveColumns(const QList<QWidget*>& children, double spacing, bool independent = false,
                      QWidget* parent = nullptr);
    // The same cards in the same order keep their columns; as many cards as before are swapped into
    // their predecessors' places; any other change deals the cards out again.
    void setChildren(const QList<QWidget*>& children);
    // The children after dropping spacer boxes, in order.
    QList<QWidget*> cards() const;
    int columnCount() const { return static_cast<int>(columns_.size()); }
    QList<QWidget*> column(int i) const;
    bool columnsIndependent() const { return independentNow_; }
    QWidget* columnWidget(int i) const;

  protected:
    void restyle() override;

  private:
    void distribute(bool force);
    void replaceCards(const QList<QWidget*>& now, const QList<QWidget*>& next);
    QList<QPointer<QWidget>> cards_;
    double spacing_;
    bool independent_;
    bool independentNow_ = false;
    int n_ = 0;
    std::vector<QList<QWidget*>> dealt_;
    std::vector<QWidget*> columns_;
    QWidget* row_ = nullptr;
};

}  // namespace tavix
