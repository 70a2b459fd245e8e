#pragma once
// The full-screen progress view shown while an account is signed in, verified or signed out:
// a pulsing ring, eyebrow, title, subtitle, a progress bar and the steps, with an optional status.
#include <QList>
#include <optional>

#include "app/widgets/kit_base.h"

class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace tavix {

struct TavixSyncStep {
    QString label;
};

class SyncProgressBar;
class SyncStepRow;
class SyncConnector;
class SyncRing;

class TavixSyncOverlay : public KitWidget {
    Q_OBJECT
  public:
    enum class StepState { Done, Current, Pending };

    TavixSyncOverlay(const QString& eyebrow, const QString& title, const QString& subtitle,
                     const QList<TavixSyncStep>& steps, int currentStep,
                     std::optional<QString> statusMessage = std::nullopt, bool needsAttention = false,
                     QWidget* parent = nullptr);

    ~TavixSyncOverlay() override;

    void setCurrentStep(int step);
    void setStatus(std::optional<QString> message, bool needsAttention);
    int currentStep() const { return current_; }

    // 1 with no steps or all done; else clamp((current + 0.55) / count, 0, 1).
    static double progressFor(int stepCount, int currentStep);
    double progress() const { return progressFor(static_cast<int>(steps_.size()), current_); }
    StepState stepState(int index) const;
    int stepRowCount() const;
    bool hasStatusBox() const;
    QColor statusColor() const;
    // Opacity of the whole overlay (fades in once).
    double opacity() const { return opacity_; }

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    void rebuildStatus();
    QList<TavixSyncStep> steps_;
    int current_;
    std::optional<QString> status_;
    bool attention_;
    double opacity_ = 1;
    bool faded_ = false;
    QVariantAnimation* fade_ = nullptr;
    QScrollArea* scroll_;
    QWidget* column_;
    QVBoxLayout* layout_;
    SyncRing* ring_;
    KitText* eyebrow_;
    KitText* title_;
    KitText* subtitle_;
    SyncProgressBar* bar_;
    QList<SyncStepRow*> rows_;
    QList<SyncConnector*> connectors_;
    QWidget* statusBox_ = nullptr;
    KitText* statusText_ = nullptr;
};

}  // namespace tavix
