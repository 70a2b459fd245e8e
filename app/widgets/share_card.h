#pragma once
// Sharing a card on this desktop: the card is drawn at 3x into a PNG in the user's private share
// folder (0700, never the shared temporary folder), the share text goes to the clipboard, and a
// notice says where the picture was saved with an action that opens its folder.
#include <QByteArray>
#include <QString>
#include <optional>

class QWidget;

namespace tavix {

// The widget drawn alone (its own area, transparent around rounded corners) at the pixel ratio,
// encoded as PNG; empty when the widget has no size or encoding fails.
QByteArray renderWidgetPng(QWidget* widget, double pixelRatio = 3.0);

// Writes the bytes to <share folder>/<fileName>, replacing an earlier file in one step. The path
// written; none (with the reason in error) when the folder cannot be made private or the write fails.
std::optional<QString> writeShareFile(const QString& fileName, const QByteArray& bytes, QString* error = nullptr);

// Puts the text on the clipboard and shows "Saved to <path>. ..." on the page's notices with an
// "OPEN FOLDER" action.
void announceSharedCard(const QWidget* context, const QString& path, const QString& text);

}  // namespace tavix
