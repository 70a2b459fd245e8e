#pragma once
#include <QDate>
#include <QString>

#include "app/widgets/kit_base.h"

class QAbstractButton;
class QCalendarWidget;

namespace tavix {

// A month calendar where a first tap picks the start and a second one the end (an earlier day
// starts again), under a title. Completes the dialog with QVariantList{start, end}.
class DateRangePicker : public KitWidget {
    Q_OBJECT
  public:
    DateRangePicker(QDate start, QDate end, QDate first, QDate last,
                    const QString& title = QStringLiteral("Pool dates"), QWidget* parent = nullptr);
    QCalendarWidget* calendar() const { return calendar_; }
    QDate start() const { return start_; }
    QDate end() const { return end_; }
    void pick(const QDate& day);
    QAbstractButton* saveButton() const { return save_; }

  protected:
    void restyle() override;

  private:
    void refresh();
    QCalendarWidget* calendar_ = nullptr;
    QDate start_, end_;
    bool pickingEnd_ = false;
    KitText* summary_;
    QAbstractButton* save_;
};

}  // namespace tavix
