// Small text helpers shared by the subsystems.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

// Blanks and control characters at both ends go, as the run-time's Trim does.
inline QString TrimBlanks(const QString& aText)
{
    qsizetype begin = 0;
    qsizetype end = aText.size();
    while (begin < end && aText[begin].unicode() <= u' ')
        ++begin;
    while (end > begin && aText[end - 1].unicode() <= u' ')
        --end;
    return aText.mid(begin, end - begin);
}

// The same for 8-bit text.
inline std::string_view TrimBlanks(std::string_view aText)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!aText.empty() && blank(aText.front()))
        aText.remove_prefix(1);
    while (!aText.empty() && blank(aText.back()))
        aText.remove_suffix(1);
    return aText;
}

// A decimal integer: blanks around it, an optional sign, digits. Nothing when
// the text is not one or lies outside [aMin, aMax]. The one integer reader of
// the program: attributes, settings lines and answers of the store use it.
std::optional<int64_t> TryStrToInt(std::string_view aText, int64_t aMin = INT64_MIN, int64_t aMax = INT64_MAX);
std::optional<int64_t> TryStrToInt(const QString& aText, int64_t aMin = INT64_MIN, int64_t aMax = INT64_MAX);
// The same, raising EConvertError "'<text>' is not a valid integer value".
int64_t StrToInt(const QString& aText, int64_t aMin = INT32_MIN, int64_t aMax = INT32_MAX);
