#pragma once
// Every modal surface and short notice of the app: a centred dialog, a bottom sheet, a sheet that
// asks for typed confirmation, and the snack-bar notice. Results complete with the value the
// overlay is closed with; dismissing (barrier, drag, close, back) gives none.
#include <QColor>
#include <QString>

#include <qcoro/qcorotask.h>
#include <functional>
#include <optional>

#include "app/widgets/kit_base.h"
#include "engine/ui/future.h"
#include "engine/ui/overlay_host.h"

class QScrollArea;

namespace tavix {

class TavixButton;
class TavixTextField;

using WidgetBuilder = std::function<QWidget*()>;

// The builder's content centred, at most 520 wide. No overlay host in reach: completes with none.
ui::Future<QVariant> showTavixDialog(const QWidget* context, const WidgetBuilder& builder,
                                     std::optional<QColor> barrierColor = std::nullopt,
                                     bool barrierDismissible = true);
// A bottom sheet as tall as its content, at most 620 wide and centred, over a 62 % black barrier.
ui::Future<QVariant> showTavixSheet(const QWidget* context, const WidgetBuilder& builder);
// Closes the dialog or sheet that holds w with a result (none dismisses it).
bool closeTavixOverlay(const QWidget* w, std::optional<QVariant> result = std::nullopt);

// The content of a small dialog, on the dialog's own card (the surface colour, corners of 14 on
// desktop widths and 2 elsewhere, a faint outline): a title, a message in the secondary colour
// (none when empty), the caller's rows, and the actions at the end: "CANCEL" as a text button that
// dismisses the dialog, then the filled primary action, which is the caller's to connect. A reader
// hears it as a dialog named by the title with the message as its description.
class DialogBody : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    DialogBody(const QString& title, const QString& message, const QString& primaryLabel,
               QWidget* parent = nullptr);
    // Adds a row above the actions.
    void addContent(QWidget* w);
    TavixButton* primaryButton() const { return primary_; }
    TavixButton* cancelButton() const { return cancel_; }
    // A confirmation of a destructive action: read as an alert.
    void setAlert(bool alert);
    QColor kitFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString title_;
    QString message_;
    class QVBoxLayout* column_;
    TavixButton* primary_;
    TavixButton* cancel_;
};

struct ConfirmSheetOptions {
    QString title;
    QString message;
    QString hint;
    QString confirmLabel;
    bool destructive = false;
    std::function<bool(const QString&)> isValid;
    bool obscure = false;
    // Shown under the field while the typed text is not empty and not valid (what it still needs).
    std::function<QString(const QString&)> invalidNote;
    // Run on a valid confirm before the sheet closes: none closes it with the text; a text keeps it
    // open and shows that text under the field. The confirm button waits meanwhile.
    std::function<QCoro::Task<std::optional<QString>>(QString)> check;
};

// The typed text when the user confirms it; none when cancelled or dismissed. A reader hears the
// sheet as a dialog named by the title (an alert when destructive).
ui::Future<QString> showTavixConfirmSheet(const QWidget* context, const ConfirmSheetOptions& options);

class ConfirmSheet : public KitWidget {
    Q_OBJECT
  public:
    explicit ConfirmSheet(const ConfirmSheetOptions& options, QWidget* parent = nullptr);
    TavixTextField* field() const { return field_; }
    TavixButton* confirmButton() const { return confirm_; }
    TavixButton* cancelButton() const { return cancel_; }
    QWidget* closeButton() const { return close_; }
    bool canConfirm() const;
    // Closes with the text when it is valid (and passes the check); nothing otherwise.
    void confirm();
    // The text under the field, empty when none is shown.
    QString noteText() const;
    bool checking() const { return checking_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    QColor actionColor() const;
    void textChanged();
    QCoro::Task<> runCheck(QString text);
    void setNote(const QString& text);
    ConfirmSheetOptions options_;
    QScrollArea* scroll_;
    QWidget* column_;
    class QVBoxLayout* layout_;
    QWidget* strip_;
    QWidget* close_;
    KitText* title_;
    KitText* message_;
    TavixTextField* field_;
    KitText* note_;
    TavixButton* confirm_;
    TavixButton* cancel_;
    bool checking_ = false;
};

struct SnackOptions {
    std::function<void()> onRetry;                  // adds the "Retry" action; the notice stays until used
    QString actionLabel = QStringLiteral("Retry");  // the action's label
    bool keepUntilUsed = true;                      // with an action: false lets it go after durationMs
    int durationMs = 4000;                          // without an action
    std::optional<QColor> background;               // the theme's snack-bar colour when unset
    std::optional<QColor> textColor;
};

// A floating notice on the page's notice host; skipped when there is none. A new notice first
// hides the one on screen.
void showTavixSnack(const QWidget* context, const QString& message, std::function<void()> onRetry = nullptr);
void showTavixSnack(const QWidget* context, const QString& message, const SnackOptions& options);

class TavixSnackBar : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    TavixSnackBar(const QString& message, const SnackOptions& options, QWidget* parent = nullptr);
    QColor kitFill() const override;
    QString message() const;
    TavixButton* actionButton() const { return action_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  signals:
    void actionTriggered();

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    SnackOptions options_;
    KitText* text_;
    TavixButton* action_ = nullptr;
};

}  // namespace tavix
