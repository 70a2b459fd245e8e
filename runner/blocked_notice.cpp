#include "runner/blocked_notice.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "common/text.h"
#include "runner/single_instance.h"

namespace tavix::runner {

std::string BlockedAppDisplayName(std::string_view exeName) {
    std::string name(exeName);
    if (name.size() > 4 && text::toLowerAscii(name.substr(name.size() - 4)) == ".exe")
        name.resize(name.size() - 4);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

BlockedNoticeWindow::BlockedNoticeWindow(const QString& displayName, int closeAfterMillis) {
    setWindowTitle(displayName + QStringLiteral(" is blocked - Tavix"));
    setObjectName(QStringLiteral("TavixBlockedNotice"));
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* title = new QLabel(this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setText(displayName + QStringLiteral(" is blocked"));
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    title->setFont(f);

    auto* body = new QLabel(QString::fromLatin1(kBlockedNoticeText), this);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);

    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(body);
    layout->addLayout(buttons);
    setFixedWidth(420);

    QTimer::singleShot(closeAfterMillis, this, &QWidget::close);
}

void BlockedNoticeWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

int RunBlockedNotice(const std::string& exeName) {
    InstanceLock lock(InstanceLockPath(kBlockedNoticeName));
    if (lock.Acquire() == InstanceLock::State::HeldElsewhere) return 0;
    BlockedNoticeWindow window(QString::fromUtf8(BlockedAppDisplayName(exeName).c_str()));
    window.show();
    window.raise();
    window.activateWindow();
    QApplication::exec();
    return 0;
}

}  // namespace tavix::runner
