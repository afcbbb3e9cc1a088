/*
 * Parses decimal integers within a range; the QString form converts to UTF-8 and calls the
 * string_view form, and StrToInt turns any failure into EConvertError.
 */
#include "base/TextUtils.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <charconv>

std::optional<int64_t> TryStrToInt(std::string_view aText, int64_t aMin, int64_t aMax)
{
    std::string_view text = TrimBlanks(aText);
    // from_chars takes a minus sign only.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Trailing characters, an int64 overflow or a value outside aMin..aMax give nullopt; "12x"
    // stops at x and fails.
    if (error != std::errc() || stop != end || value < aMin || value > aMax)
        return std::nullopt;
    return value;
}

std::optional<int64_t> TryStrToInt(const QString& aText, int64_t aMin, int64_t aMax)
{
    const QByteArray bytes = aText.toUtf8();
    return TryStrToInt(std::string_view(bytes.constData(), size_t(bytes.size())), aMin, aMax);
}

int64_t StrToInt(const QString& aText, int64_t aMin, int64_t aMax)
{
    const std::optional<int64_t> value = TryStrToInt(aText, aMin, aMax);
    if (!value)
        throw EConvertError(Format(QStringLiteral("'%s' is not a valid integer value"), {aText}));
    return *value;
}
