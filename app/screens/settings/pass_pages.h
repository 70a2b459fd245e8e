#pragma once
// The vacation and emergency pass pages: a paper ticket and a press-and-hold confirm button.
#include <QAbstractButton>
#include <QColor>
#include <QPainterPath>
#include <QSizeF>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "engine/ui/accessibility.h"
#include "app/utils/date_time.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/icon.h"

namespace tavix {

class HoldDriver;
class KitText;

struct PassTicketSpec {
    QColor accent;
    ui::IconGlyph icon;
    QString title;  // with a line break
    QString issuer;
    std::vector<std::pair<QString, QString>> fields;
    QString status;
    QString code;
};

// The ticket's outline: rounded corners and a semicircular notch in each side at 77 % height.
QPainterPath ticketOutline(const QSizeF& size);
// Bar widths (px) drawn across the given width: 2 px times the pattern, 3 px apart, from x = 2.
std::vector<std::pair<double, double>> barcodeBars(double width);

// The pass drawn as a ticket; a reader finds each of its texts as a label (a field's name with its
// value).
class PassTicket : public KitWidget, public ui::AccessiblePaintedTexts {
    Q_OBJECT
  public:
    explicit PassTicket(PassTicketSpec spec, bool wide, QWidget* parent = nullptr);
    const PassTicketSpec& spec() const { return spec_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;
    QList<Text> accessibleTexts() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    // Where each part goes.
    struct Layout {
        QRectF badge;
        std::vector<QRectF> titleLines;
        QRectF issued;
        double firstRule = 0;
        std::vector<std::pair<QRectF, QRectF>> fields;  // name, value
        double secondRule = 0;
        QRectF statusIcon, status;
        double after = 0;  // below the status line
    };
    Layout layout() const;
    QString issuedText() const;
    PassTicketSpec spec_;
    bool wide_;
};

// Confirms after a 1300 ms hold; the action runs once per completed hold.
class HoldToConfirm : public QAbstractButton {
    Q_OBJECT
  public:
    HoldToConfirm(const QString& label, const QColor& accent, bool enabled,
                  std::function<QCoro::Task<>()> onConfirm, QWidget* parent = nullptr);
    ~HoldToConfirm() override;
    double progress() const;
    bool busy() const { return busy_; }
    QString label() const { return busy_ ? QStringLiteral("Activating…") : label_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    void completed();
    QString label_;
    QColor accent_;
    bool holdable_;
    std::function<QCoro::Task<>()> onConfirm_;
    HoldDriver* driver_ = nullptr;
    bool busy_ = false;
    bool pressed_ = false;
};

class PassPage : public ObsidianScaffold {
    Q_OBJECT
  public:
    enum class Kind { vacation, emergency };
    explicit PassPage(Kind kind, QWidget* parent = nullptr);
    Kind kind() const { return kind_; }
    int selectedDays() const { return days_; }
    void setSelectedDays(int days);
    PassTicket* ticket() const { return ticket_; }
    HoldToConfirm* holdButton() const { return hold_; }
    void rebuild();

  protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    Kind kind_;
    int days_ = 3;
    bool built_ = false;
    bool wide_ = false;
    PassTicket* ticket_ = nullptr;
    HoldToConfirm* hold_ = nullptr;
};

// "7/3 09:05"; "--" for none.
QString passDate(const std::optional<DateTime>& t);
QString passTime(const std::optional<DateTime>& t);

}  // namespace tavix
