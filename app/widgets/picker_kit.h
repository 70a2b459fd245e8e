#pragma once
// The app-picker kit: usage captions, the name search, the text colour on a fill, app icons from
// Base64 text (a bounded process-wide cache), the kit's sheet frame, segmented tabs and the
// full-width pill button.
#include <QAbstractButton>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "app/widgets/kit_base.h"
#include "engine/ui/future.h"
#include "engine/ui/icon.h"

namespace tavix {

// "Not used today", "Less than 1m today", "12m today", "1h today", "1h 30m today".
QString usageToday(long long seconds);
// The query (trimmed, lower-cased) starts the name or one of its words (runs of a-z and 0-9).
bool nameMatchesQuery(const QString& name, const QString& query);
// Black when the colour's relative luminance is above 0.5, else white.
QColor onAccentColor(const QColor& colour);

// The icon bytes of Base64 text: none for empty or undecodable text. Decoded texts are kept, at
// most 400, the oldest dropped first.
std::optional<QByteArray> appIconBytes(const std::string& base64);
struct AppIconCache {
    static constexpr std::size_t kCapacity = 400;
    static std::size_t size();
    static bool contains(const std::string& base64);
    static int decodeCount();  // decodes performed (tests)
    static void clearForTests();
};

// An icon's image bytes, decoded when painted at the size it is painted (device pixels, never
// larger than the image), so that a list of many apps keeps small pictures, not whole icons.
class PaintedIcon {
  public:
    // False (and nothing kept) when the bytes are not an image that can be read.
    bool setBytes(const QByteArray& bytes);
    void clear();
    bool isNull() const { return bytes_.isEmpty(); }
    // The picture for a target of that many device pixels; `fill`: scaled to cover the target
    // keeping its proportions, else to the target itself.
    const QImage& at(QSize devicePixels, bool fill);
    // The bytes the decoded picture holds (tests).
    qsizetype decodedBytes() const { return image_.sizeInBytes(); }

  private:
    QByteArray bytes_;
    QImage image_;
    QSize decodedFor_;
};

// An app's icon filling its rectangle, else a generic apps icon on tavixSurfaceHigh; clipped to a
// circle.
class AppAvatar : public KitWidget {
    Q_OBJECT
  public:
    explicit AppAvatar(const std::string& iconBase64 = {}, int size = 38, QWidget* parent = nullptr);
    void setIcon(const std::string& iconBase64);
    bool hasImage() const { return !image_.isNull(); }
    const PaintedIcon& icon() const { return image_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    PaintedIcon image_;
    int size_;
};

// An app's icon from Base64 text clipped to a circle, else the first letter of its label (upper
// case, "?" for a blank label) in a colour of its own: hue from a hash of the lower-cased label,
// the letter on that colour at 20 %. Equal labels always get the same colour.
class AppLetterAvatar : public QWidget {
    Q_OBJECT
  public:
    AppLetterAvatar(const QString& label, const std::string& iconBase64, QWidget* parent = nullptr);
    static QColor letterColour(const QString& label);
    static QString letter(const QString& label);
    QString label() const { return label_; }
    bool hasImage() const { return !image_.isNull(); }
    const PaintedIcon& icon() const { return image_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    PaintedIcon image_;
};

// A 38 circle with a cross (or the given icon); filled uses the accent.
class RoundSheetAction : public QAbstractButton {
    Q_OBJECT
  public:
    explicit RoundSheetAction(std::function<void()> onTap, ui::IconGlyph icon = ui::IconGlyph{0xe5cd},
                              bool filled = false, QWidget* parent = nullptr);
    void setAccent(const QColor& c);
    bool filled() const { return filled_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
    bool filled_;
    QColor accent_;
};

// A full-width 54-high pill; without an action it is disabled on tavixSurfaceHigh.
class PrimaryPillButton : public QAbstractButton {
    Q_OBJECT
  public:
    PrimaryPillButton(const QString& label, const QColor& fill, std::function<void()> onPressed,
                      std::optional<ui::IconGlyph> icon = std::nullopt, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return label_; }
    void setFill(const QColor& fill);
    void setAction(std::function<void()> onPressed);
    // The label's colour while enabled: the one given, else onAccentColor of the fill.
    QColor labelColour() const { return text_.value_or(onAccentColor(fill_)); }
    // A label colour other than onAccentColor of the fill.
    void setTextColor(std::optional<QColor> c);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QColor fill_;
    std::optional<QColor> text_;
    std::optional<ui::IconGlyph> icon_;
    std::function<void()> action_;
};

struct AppModeTab {
    QString label;
    bool selected = false;
    std::function<void()> onTap;
};

// Tabs side by side in a pill; the selected one carries a tick. Which is selected is the caller's.
class AppSegmented : public KitWidget {
    Q_OBJECT
  public:
    explicit AppSegmented(std::vector<AppModeTab> tabs, QWidget* parent = nullptr);
    void setTabs(std::vector<AppModeTab> tabs);
    const std::vector<AppModeTab>& tabs() const { return tabs_; }
    QRect tabRect(int index) const;
    QSize sizeHint() const override;

    // The tab controls laid over the painted tabs (focus, keys and readers go to them).
    QList<QAbstractButton*> tabButtons() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    void syncButtons();
    std::vector<AppModeTab> tabs_;
    QList<QAbstractButton*> buttons_;
};

// The kit's sheet frame: centred with a shadow on desktops (900 and wider), at the bottom with a
// grab handle otherwise. Header gradient of the accent, a leading action, a centred title.
class AppSheetShell : public KitWidget {
    Q_OBJECT
  public:
    AppSheetShell(const QString& title, QWidget* body, const QColor& accent,
                  RoundSheetAction* leading = nullptr, QWidget* bottom = nullptr, QWidget* parent = nullptr);
    QWidget* body() const { return body_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;
    // Shows a shell as an overlay placed by the window's width.
    static ui::Future<QVariant> show(const QWidget* context, AppSheetShell* shell);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    bool centred() const;
    int headerHeight() const;
    QString title_;
    QWidget* body_;
    QColor accent_;
    RoundSheetAction* leading_;
    QWidget* bottom_;
    KitText* titleText_;
};

}  // namespace tavix
