/*
 * Estimates download speed from a ring of per-tenth-second byte totals, and formats sizes, costs
 * and durations for display. Add or AddAt fill the ring under the lock, GetSpeed reads it and
 * Reset empties it. Each slot holds the running total since the last reset, so a speed is the
 * difference between the newest and the oldest slot divided by their time gap.
 */
#include "downloads/SpeedFormat.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <QLocale>
#include <chrono>
#include <cmath>

TDownloadSpeedCalculator::TDownloadSpeedCalculator(uint32_t aCount)
    : FCount(aCount)
{
    if (aCount == 0)
        throw Exception(QStringLiteral("The speed estimator needs at least one slot!"));
    FHistory.resize(aCount);
}

// Wraps from the last slot back to 0; with no slot used yet it also gives 0.
int32_t TDownloadSpeedCalculator::CalcNextIndex() const
{
    if (FIndex == -1 || uint32_t(FIndex) == FCount - 1)
        return 0;
    return FIndex + 1;
}

void TDownloadSpeedCalculator::Add(int64_t aBlockSize)
{
    AddAt(aBlockSize, GetTickCount64());
}

void TDownloadSpeedCalculator::AddAt(int64_t aBlockSize, uint64_t aTickCount)
{
    // Milliseconds become tenths of a second: 1234 and 1299 both give 12, so their blocks share
    // one slot.
    const int64_t time = int64_t(aTickCount / 100);
    std::lock_guard<std::mutex> lock(FLock);
    if (FIndex != -1 && FHistory[size_t(FIndex)].Time == time) {
        FHistory[size_t(FIndex)].Value += aBlockSize;
        return;
    }
    // Totals are cumulative: a slot holding 3000 followed by a 500-byte block in a new tenth
    // stores 3500.
    const int64_t previous = FIndex == -1 ? 0 : FHistory[size_t(FIndex)].Value;
    FIndex = CalcNextIndex();
    FHistory[size_t(FIndex)] = TDownloadHistroyRec{time, previous + aBlockSize};
    // Set once the last slot is written; from then on the slot after FIndex is the oldest.
    if (uint32_t(FIndex) == FCount - 1)
        FFilled = true;
}

int64_t TDownloadSpeedCalculator::GetSpeed() const
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FIndex == -1 || (FIndex == 0 && !FFilled))
        return 0;
    const TDownloadHistroyRec& newest = FHistory[size_t(FIndex)];
    // Until the ring wraps, the oldest slot is slot 0.
    const TDownloadHistroyRec& oldest = FHistory[FFilled ? size_t(CalcNextIndex()) : 0];
    // Slots only ever move forward in time; a window without a positive span
    // (a single slot after a wrap of the ring) has no speed.
    const int64_t span = newest.Time - oldest.Time;
    if (span <= 0)
        return 0;
    // The span is in tenths, so it is divided by 10 to get seconds. Totals of 1000 at time 100 and
    // 5000 at time 120 give 4000 bytes over 2 s, which is 2000 per second after rounding to the
    // nearest integer.
    return int64_t(std::nearbyint(double(newest.Value - oldest.Value) / (double(span) / 10.0)));
}

void TDownloadSpeedCalculator::Reset()
{
    std::lock_guard<std::mutex> lock(FLock);
    FIndex = -1;
    FFilled = false;
}

namespace {

// "%.Nf" with the user's decimal separator (no thousands separators).
QString LocalFixed(double aValue, int aDecimals)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(aValue, 'f', aDecimals);
}

} // namespace

QString FileSizeToStr(uint32_t aSize)
{
    const double size = aSize;
    // Below 1000 bytes, two decimals keep small files from showing 0.0: 500 gives 0.49 KB.
    if (aSize < 1000)
        return LocalFixed(size / 1024.0, 2) + QStringLiteral(" KB");
    if (aSize < 1000000)
        return LocalFixed(size / 1024.0, 1) + QStringLiteral(" KB");
    if (aSize < 1000000000)
        return LocalFixed(size / (1024.0 * 1024.0), 2) + QStringLiteral(" MB");
    return LocalFixed(size / (1024.0 * 1024.0 * 1024.0), 2) + QStringLiteral(" GB");
}

QString FileSizeToStr(const QVariant& aSize)
{
    switch (aSize.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Integers keep their low 32 bits, read as unsigned.
        return FileSizeToStr(uint32_t(int32_t(aSize.toLongLong())));
    case QMetaType::Double:
    case QMetaType::Float: {
        // Fractions are dropped toward zero; the 9e18 bound keeps the value inside int64 before it
        // is cut to 32 bits.
        const double value = std::trunc(aSize.toDouble());
        if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
            return QString();
        return FileSizeToStr(uint32_t(int32_t(int64_t(value))));
    }
    default:
        return QString();
    }
}

QString FileCostToStr(TCurrency aCost)
{
    return QStringLiteral("$") + LocalFixed(aCost.ToDouble(), 2);
}

QString SecondsToStr(uint32_t Value)
{
    const uint32_t h = Value / 3600;
    const uint32_t m = (Value % 3600) / 60;
    // 3725 seconds gives h 1, m 2 and s 5, shown as 1:02:05. Without hours the minutes are not
    // padded, so 61 gives 1:01.
    const uint32_t s = Value % 60;
    if (h > 0)
        return Format(QStringLiteral("%d:%.2d:%.2d"), {h, m, s});
    return Format(QStringLiteral("%d:%.2d"), {m, s});
}
