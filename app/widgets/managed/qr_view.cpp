/*
 * Encodes text as a QR matrix and paints it, for the on-screen card here and for callers with
 * their own painter. setData encodes once and keeps the matrix, so a repaint just draws it.
 * paintQr fills the dark modules alone, so whoever calls it must first lay down a light
 * background.
 */
#include "app/widgets/managed/qr_view.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>

namespace tavix {

namespace {
constexpr int kInset = 14;
constexpr int kRadius = 14;
// Room for the shadow (blur 18, 6 down) around the card.
constexpr int kShadowSide = 18;
constexpr int kShadowTop = 12;
constexpr int kShadowBottom = 24;
}  // namespace

std::optional<QrMatrix> encodeQr(const std::string& text) {
    // Version 0 lets the library choose the size. The text is passed as a C string, so encoding
    // stops at the first zero byte.
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (!code) return std::nullopt;
    QrMatrix m;
    m.size = code->width;
    m.dark.resize(static_cast<size_t>(code->width) * code->width);
    // The lowest bit of each byte says whether the module is dark; the other bits describe its
    // role and are masked off.
    for (size_t k = 0; k < m.dark.size(); ++k) m.dark[k] = code->data[k] & 1;
    QRcode_free(code);
    return m;
}

void paintQr(QPainter& painter, const QRectF& square, const QrMatrix& matrix, const QColor& ink) {
    // A default QrMatrix has size 0, which would make the next division fail.
    if (matrix.size <= 0) return;
    const double module = square.width() / matrix.size;
    QPainterPath path;
    for (int y = 0; y < matrix.size; ++y)
        for (int x = 0; x < matrix.size; ++x)
            if (matrix.at(x, y))
                path.addRect(QRectF(square.left() + x * module, square.top() + y * module, module, module));
    // Modules seldom fall on whole pixels: 168 over 29 modules is about 5.79 each. Joining
    // touching squares into one outline keeps antialiasing from leaving pale seams between them.
    path.setFillRule(Qt::WindingFill);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawPath(path.simplified());
    painter.restore();
}

std::string sessionQrPayload(const std::string& sessionId, const std::string& code) {
    return "TAVIX:SESSION:" + sessionId + ":" + code;
}

TavixQrView::TavixQrView(std::string data, int size, QWidget* parent) : QWidget(parent), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Session QR code"));
    setData(std::move(data));
}

void TavixQrView::setData(std::string data) {
    data_ = std::move(data);
    matrix_ = encodeQr(data_);
    update();
}

QSize TavixQrView::sizeHint() const {
    // With size_ 180 the card is 208, and the shadow room adds 36 both ways, giving 244 by 244.
    const int card = size_ + 2 * kInset;
    return {card + 2 * kShadowSide, card + kShadowTop + kShadowBottom};
}

void TavixQrView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int card = size_ + 2 * kInset;
    const QRectF box((width() - card) / 2.0, kShadowTop, card, card);
    // The shadow: black at 18 % in all, offset 6 down, spread over the blur radius.
    constexpr int kSteps = 9;
    // Goes from the largest, faintest rectangle to the smallest, so the layers add up and darken
    // towards the card. The alpha is cut to a whole number: 7 at i = 1 and 3 at i = 5.
    for (int i = kSteps; i >= 1; --i) {
        const double grow = 18.0 * i / kSteps;
        QColor c(0, 0, 0, static_cast<int>(255 * 0.18 / kSteps * 1.4 * (1.0 - double(i - 1) / kSteps)));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(box.translated(0, 6).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2),
                          kRadius + grow / 2, kRadius + grow / 2);
    }
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, kRadius, kRadius);
    if (matrix_)
        paintQr(p, QRectF(box.left() + kInset, box.top() + kInset, size_, size_), *matrix_, QColor(0x10, 0x15, 0x1F));
}

}  // namespace tavix
