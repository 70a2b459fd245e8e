#pragma once
// Media information: text scale, reduced motion, platform brightness, and the notice that tells
// widgets their window's metrics changed (resize, text scale), so they re-size and re-style.
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <vector>

class QWidget;

namespace tavix::ui {

enum class Brightness { Light, Dark };

// Sent to every widget of a watched window after its size or the media settings changed.
class MediaChangeEvent : public QEvent {
  public:
    MediaChangeEvent() : QEvent(eventType()) {}
    static QEvent::Type eventType();
};

class MediaInfo : public QObject {
    Q_OBJECT
  public:
    static MediaInfo& instance();

    // The platform's own text scale (1.0 when it gives none).
    double platformTextScale() const { return platformTextScale_; }
    void setPlatformTextScale(double scale);

    // The text scale in force for the app's text (set by the root view).
    double textScale() const { return textScale_; }
    void setTextScale(double scale);

    // Whether the platform asks for reduced motion.
    bool reducedMotion() const { return reducedMotion_; }
    void setReducedMotion(bool on);

    Brightness platformBrightness() const;
    // Overrides the detected brightness (tests); reset with clearPlatformBrightness().
    void setPlatformBrightness(Brightness b);
    void clearPlatformBrightness();

    // Animations on/off (tests switch them off to make transitions instant).
    bool animationsEnabled() const { return animationsEnabled_; }
    void setAnimationsEnabled(bool on);

    // Scale of every engine and kit timer and animation; 1 in the product, tests shrink it.
    double timeScale() const { return timeScale_; }
    void setTimeScale(double scale);

    // An animation length in ms: scaled, and 0 when animations are off.
    int animationMs(int ms) const;
    // A timer length in ms (notice durations, delays): scaled only.
    int timerMs(int ms) const;

    // Windows whose widgets receive MediaChangeEvent on resize and on media changes.
    void watchWindow(QWidget* window);
    // Sends MediaChangeEvent to the widget and all its descendants at once.
    static void broadcast(QWidget* root);

  signals:
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    MediaInfo();
    void scheduleBroadcast(QWidget* window);
    void broadcastAll();

    double platformTextScale_ = 1.0;
    double textScale_ = 1.0;
    bool reducedMotion_ = false;
    bool animationsEnabled_ = true;
    double timeScale_ = 1.0;
    int brightnessOverride_ = -1;
    std::vector<QPointer<QWidget>> windows_;
    std::vector<QPointer<QWidget>> pending_;
};

// Haptic feedback has no desktop counterpart; kept as calls so screens read as specified.
namespace haptics {
inline void selectionClick() {}
inline void lightImpact() {}
inline void mediumImpact() {}
inline void heavyImpact() {}
}  // namespace haptics

}  // namespace tavix::ui
