// Base class of the main window's tab frames: key-up routing from the window
// and the frame's saved state as "name=value" lines.
#pragma once

#include <QFrame>
#include <QMap>
#include <QString>

class QKeyEvent;

class TAbstractFrame : public QFrame {
    Q_OBJECT
public:
    explicit TAbstractFrame(QWidget* aParent = nullptr);

    // A key was released in the main window while this frame's tab is active.
    virtual void FormKeyUp(QKeyEvent* aEvent);
    // The frame's state as text, and its restore from such a text (possibly of
    // an earlier run). A missing or malformed value raises EConvertError.
    virtual QString GetSaveStateText() const;
    virtual void SetSaveStateText(const QString& aText);
};

// "name=value" lines separated by CR LF, as the frames store them.
namespace SaveState {
QString Join(const QList<QPair<QString, QString>>& aValues);
QMap<QString, QString> Split(const QString& aText);
// The decimal value of aName; EConvertError when missing or not a number.
int IntValue(const QMap<QString, QString>& aValues, const QString& aName);
// A width in pixels as the frames save it: the locale's digits without group
// separators, so that every locale reads it back.
QString WidthText(int aValue);
// A width saved by WidthText, also one written in plain digits by another
// locale; EConvertError when missing or not a number.
int WidthValue(const QMap<QString, QString>& aValues, const QString& aName);
} // namespace SaveState
