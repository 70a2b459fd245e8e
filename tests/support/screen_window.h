#pragma once
// The window a screen test draws a page in: resized, themed, watched for the media settings, with a
// layout that fills it edge to edge; and the names and folder of the pictures taken of it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLatin1String>
#include <QSize>
#include <QString>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

#include "app/theme/app_theme.h"
#include "engine/ui/media.h"
#include "tests/support/screenshot_dir.h"

namespace tavix::testsupport {

// "light" is the light theme, any other name the dark one.
inline ThemeData themeNamed(const char* name) {
    return QLatin1String(name) == QLatin1String("light") ? AppTheme::lightTheme() : AppTheme::darkTheme();
}

// A window of that size and theme whose layout (pageLayout) fills it edge to edge; not yet shown.
inline std::unique_ptr<QWidget> themedWindow(QSize size, const ThemeData& theme) {
    auto window = std::make_unique<QWidget>();
    window->resize(size);
    Theme::apply(window.get(), theme);
    ui::MediaInfo::instance().watchWindow(window.get());
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    return window;
}

inline QVBoxLayout* pageLayout(QWidget* window) {
    return qobject_cast<QVBoxLayout*>(window->layout());
}

// A themed window holding page, shown, once `ready` holds (waited for at most ten seconds) and the
// media settings have reached every widget.
template <typename Ready>
std::unique_ptr<QWidget> showPage(QSize size, const ThemeData& theme, QWidget* page, Ready ready) {
    auto window = themedWindow(size, theme);
    pageLayout(window.get())->addWidget(page);
    window->show();
    EXPECT_TRUE(QTest::qWaitFor(ready, 10000));
    QTest::qWait(30);
    QCoreApplication::sendPostedEvents();
    ui::MediaInfo::broadcast(window.get());
    QCoreApplication::sendPostedEvents();
    return window;
}

// One picture's theme ("light" or "dark") and window size.
struct ShotCase {
    const char* theme;
    QSize size;
};

// Both themes at 1280x720 and 390x844.
inline auto bothThemesAtTwoSizes() {
    return ::testing::Values(ShotCase{"dark", {1280, 720}}, ShotCase{"light", {1280, 720}},
                             ShotCase{"dark", {390, 844}}, ShotCase{"light", {390, 844}});
}

// The three desktop sizes a newcomer meets: the default window, a common laptop, a narrow window.
inline auto bothThemesAtThreeSizes() {
    return ::testing::Values(ShotCase{"dark", {1280, 720}}, ShotCase{"light", {1280, 720}},
                             ShotCase{"dark", {1366, 768}}, ShotCase{"light", {1366, 768}},
                             ShotCase{"dark", {640, 844}}, ShotCase{"light", {640, 844}});
}

// Names a case "<theme>_<width>".
inline std::string shotCaseName(const ::testing::TestParamInfo<ShotCase>& info) {
    return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
}

// "<what>_<theme>_<width>x<height>".
inline QString shotName(const char* what, const char* theme, QSize size) {
    return QStringLiteral("%1_%2_%3x%4")
        .arg(QLatin1String(what), QLatin1String(theme))
        .arg(size.width())
        .arg(size.height());
}

// Saves a picture of the window as <area folder>/<name>.png; false when it could not be written.
inline bool saveShot(QWidget* window, const QString& area, const QString& name) {
    return window->grab().save(screenshotDir(area) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Lets posted events and the media settings reach every widget under w before a picture.
inline void settleForShot(QWidget* w) {
    for (int i = 0; i < 4; ++i) {
        QTest::qWait(25);
        QCoreApplication::sendPostedEvents();
        ui::MediaInfo::broadcast(w);
    }
}

// A test run once per ShotCase, whose pictures go to the area's folder.
class ShotTest : public ::testing::TestWithParam<ShotCase> {
  protected:
    ThemeData theme() const { return themeNamed(GetParam().theme); }
    // "<what>_<theme>_<width>x<height>".
    QString tag(const char* what) const { return shotName(what, GetParam().theme, GetParam().size); }
    // Settles w and saves its picture as <area>/<tag(what)>.png.
    bool saveSettled(const QString& area, QWidget* w, const char* what) const {
        settleForShot(w);
        return saveShot(w, area, tag(what));
    }
};

}  // namespace tavix::testsupport
