/*
 * Gives tab frames do-nothing defaults for key routing and saved state. Also turns a frame's state
 * into CR LF separated name=value lines and back, with checked integer reads.
 */
#include "base/ui/AbstractFrame.h"

#include "log/Exception.h"

#include <QLocale>
#include <QStringList>

TAbstractFrame::TAbstractFrame(QWidget* aParent) : QFrame(aParent) {}

void TAbstractFrame::FormKeyUp(QKeyEvent*) {}

QString TAbstractFrame::GetSaveStateText() const
{
    return QString();
}

void TAbstractFrame::SetSaveStateText(const QString&) {}

namespace SaveState {

QString Join(const QList<QPair<QString, QString>>& aValues)
{
    QStringList lines;
    for (const auto& [name, value] : aValues)
        lines << name + QLatin1Char('=') + value;
    return lines.join(QStringLiteral("\r\n"));
}

// Lines without '=' or starting with it are dropped. The value runs from the first '=' to the
// line's end, so it may hold more '=' signs. A later line of the same name replaces an earlier
// one.
QMap<QString, QString> Split(const QString& aText)
{
    QMap<QString, QString> values;
    const QStringList lines = aText.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

int IntValue(const QMap<QString, QString>& aValues, const QString& aName)
{
    bool ok = false;
    // A missing name reads as an empty string, which fails toInt, so the error quotes an empty
    // value.
    const int value = aValues.value(aName).toInt(&ok);
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(aValues.value(aName)));
    return value;
}

QString WidthText(int aValue)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(aValue);
}

int WidthValue(const QMap<QString, QString>& aValues, const QString& aName)
{
    bool ok = false;
    const int value = QLocale().toInt(aValues.value(aName), &ok);
    // The current locale's reading is tried first; on failure IntValue reads plain C-locale digits
    // and raises when that fails too.
    return ok ? value : IntValue(aValues, aName);
}

} // namespace SaveState
