/*
 * Tests trimming and whole-number parsing for both QString and std::string_view, and the XML
 * attribute readers built on them. Each integer case runs through both overloads, which must
 * agree; the throwing forms are checked for their exact EConvertError messages.
 */
#include "base/TextUtils.h"
#include "base/XmlUtils.h"
#include "log/Exception.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(TextUtils, TrimBlanksTakesControlsAndBlanksFromBothEnds)
{
    // Control characters such as \x01 count as blanks at the ends; the inner space stays.
    EXPECT_EQ(TrimBlanks(QStringLiteral("\t\r\n a b \x01")), QStringLiteral("a b"));
    EXPECT_EQ(TrimBlanks(QStringLiteral(" \t ")), QString());
    EXPECT_EQ(TrimBlanks(std::string_view("\n x y\t")), std::string_view("x y"));
    // A no-break space is text, not a blank.
    EXPECT_EQ(TrimBlanks(QStringLiteral("\u00A0x")), QStringLiteral("\u00A0x"));
}

TEST(TextUtils, TryStrToIntReadsOnlyWholeDecimalNumbersInRange)
{
    struct TCase {
        const char* Text;
        int64_t Min;
        int64_t Max;
        std::optional<int64_t> Value;
    };
    // Min and Max are inclusive limits: "2147483647" passes with INT32_MAX but "2147483648" fails;
    // "-1" fails the 0..UINT32_MAX range; "9223372036854775808" overflows int64 and fails even
    // with the widest range. A sign must be followed by digits, and any inner blank, separator,
    // point or letter rejects the whole text.
    const TCase cases[] = {
        {"42", INT32_MIN, INT32_MAX, 42},
        {"  -17\t", INT32_MIN, INT32_MAX, -17},
        {"+8", INT32_MIN, INT32_MAX, 8},
        {"007", 0, 100, 7},
        {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
        {"4294967295", 0, UINT32_MAX, 4294967295LL},
        {"-1", 0, UINT32_MAX, std::nullopt},
        {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
        {"", INT32_MIN, INT32_MAX, std::nullopt},
        {"   ", INT32_MIN, INT32_MAX, std::nullopt},
        {"+", INT32_MIN, INT32_MAX, std::nullopt},
        {"+-5", INT32_MIN, INT32_MAX, std::nullopt},
        {"1 2", INT32_MIN, INT32_MAX, std::nullopt},
        {"1,000", INT32_MIN, INT32_MAX, std::nullopt},
        {"1.5", INT32_MIN, INT32_MAX, std::nullopt},
        {"0x10", INT32_MIN, INT32_MAX, std::nullopt},
        {"12abc", INT32_MIN, INT32_MAX, std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TryStrToInt(std::string_view(c.Text), c.Min, c.Max), c.Value);
        EXPECT_EQ(TryStrToInt(QString::fromUtf8(c.Text), c.Min, c.Max), c.Value);
    }
    // Digits of other scripts are not decimal digits here.
    EXPECT_EQ(TryStrToInt(QStringLiteral("\u0663")), std::nullopt);
}

TEST(TextUtils, StrToIntRaisesTheConversionError)
{
    EXPECT_EQ(StrToInt(QStringLiteral(" 12 ")), 12);
    try {
        StrToInt(QStringLiteral("1.5"));
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("'1.5' is not a valid integer value"));
    }
    // A well-formed value outside the given range raises the same error type.
    EXPECT_THROW(StrToInt(QStringLiteral("300"), 0, 255), EConvertError);
}

TEST(XmlUtils, IntegerAttributes)
{
    pugi::xml_document doc;
    // Attribute a has blanks around its digits, b is not a number, c needs more than 16 bits, and
    // e is empty.
    ASSERT_TRUE(doc.load_string("<r a=\" 12 \" b=\"x\" c=\"70000\" e=\"\"/>"));
    const pugi::xml_node r = doc.child("r");
    EXPECT_EQ(xml::TryIntAttr(r, "a"), 12);
    EXPECT_EQ(xml::TryIntAttr(r, "b"), std::nullopt);
    // 70000 is accepted under the default limits but rejected by 0..65535, while IntAttr with its
    // defaults returns it.
    EXPECT_EQ(xml::TryIntAttr(r, "c", 0, 65535), std::nullopt);
    EXPECT_EQ(xml::TryIntAttr(r, "missing"), std::nullopt);
    EXPECT_EQ(xml::IntAttr(r, "c"), 70000);

    struct TCase {
        const char* Name;
        int64_t Max;
        const char* Message;
    };
    // Messages quote the raw attribute text and name the attribute; an absent attribute gets its
    // own message instead of the conversion one.
    const TCase cases[] = {
        {"b", INT32_MAX, "'x' is not a valid integer value (attribute \"b\")"},
        {"c", 65535, "'70000' is not a valid integer value (attribute \"c\")"},
        {"e", INT32_MAX, "'' is not a valid integer value (attribute \"e\")"},
        {"missing", INT32_MAX, "Attribute \"missing\" is missing"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            xml::IntAttr(r, c.Name, 0, c.Max);
            FAIL() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(c.Message));
        }
    }
}
