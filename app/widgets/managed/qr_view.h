#pragma once
// QR codes of managed sessions: the module matrix (libqrencode with its defaults: the smallest
// version that fits, error correction L, 8-bit text) and TavixQrView, the white card that shows one.
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace tavix {

struct QrMatrix {
    int size = 0;            // modules per side
    std::vector<bool> dark;  // row by row

    bool at(int x, int y) const { return dark[static_cast<size_t>(y * size + x)]; }
};

// None when the text cannot be encoded (too long).
std::optional<QrMatrix> encodeQr(const std::string& text);
// Paints the modules into the square, in ink on what is already there.
void paintQr(QPainter& painter, const QRectF& square, const QrMatrix& matrix, const QColor& ink);

// The session payload that both the flier and the screen encode.
std::string sessionQrPayload(const std::string& sessionId, const std::string& code);

class TavixQrView : public QWidget {
  public:
    TavixQrView(std::string data, int size, QWidget* parent = nullptr);

    const std::string& data() const { return data_; }
    void setData(std::string data);
    int qrSize() const { return size_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::string data_;
    int size_;
    std::optional<QrMatrix> matrix_;
};

}  // namespace tavix
