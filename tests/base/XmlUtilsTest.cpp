/*
 * Tests that LoadXmlDocument decodes bytes into Unicode according to a byte-order mark or the
 * declared encoding, that bad input raises EXmlError, and that the accessors return empty strings
 * for absent parts. Each document is built as a QString and then encoded with the named encoding,
 * so the same Cyrillic text is expected after parsing in every case.
 */
#include "base/XmlUtils.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace {

// Encodes with Qt's encoder for the given name, which must be one QStringEncoder knows.
QByteArray Encode(const QString& aText, const char* aEncoding)
{
    QStringEncoder encoder(aEncoding);
    return encoder.encode(aText);
}

const QString Cyrillic = QStringLiteral("Съешь же ещё этих мягких булок");

} // namespace

TEST(XmlUtils, DocumentsComeOutAsUnicodeWhateverTheirDeclaredEncoding)
{
    struct TCase {
        const char* Name;
        QByteArray Bytes;
    };
    const QString doc = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n<r a=\"%2\">%2</r>");
    const QString single = QStringLiteral("<?xml version='1.0' encoding='%1' standalone='yes'?><r a='%2'>%2</r>");
    // Besides plain declarations, the cases cover an upper-case encoding name in single quotes
    // with a standalone attribute, a document with no declaration read as UTF-8, a UTF-8
    // byte-order mark that overrides a windows-1251 declaration, and little-endian UTF-16 led by
    // its mark.
    const TCase cases[] = {
        {"utf-8", doc.arg(QStringLiteral("utf-8"), Cyrillic).toUtf8()},
        {"windows-1251", Encode(doc.arg(QStringLiteral("windows-1251"), Cyrillic), "windows-1251")},
        {"WINDOWS-1251 in single quotes", Encode(single.arg(QStringLiteral("WINDOWS-1251"), Cyrillic), "windows-1251")},
        {"koi8-r", Encode(doc.arg(QStringLiteral("koi8-r"), Cyrillic), "koi8-r")},
        {"no declaration", (QStringLiteral("<r a=\"%1\">%1</r>").arg(Cyrillic)).toUtf8()},
        {"UTF-8 byte-order mark wins", QByteArray("\xEF\xBB\xBF") + doc.arg(QStringLiteral("windows-1251"), Cyrillic).toUtf8()},
        {"UTF-16 with byte-order mark", Encode(QChar(0xFEFF) + doc.arg(QStringLiteral("utf-16"), Cyrillic), "utf-16le")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto parsed = xml::LoadXmlDocument(c.Bytes);
        const pugi::xml_node root = parsed->document_element();
        // Both the element text and the attribute value must come out decoded.
        EXPECT_EQ(xml::Text(root), Cyrillic);
        EXPECT_EQ(xml::Attr(root, "a"), Cyrillic);
    }
    EXPECT_EQ(xml::DeclaredEncoding("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r/>"), QStringLiteral("windows-1251"));
    // A document without a declaration gives an empty name.
    EXPECT_EQ(xml::DeclaredEncoding("<r/>"), QString());
}

TEST(XmlUtils, BadDocumentsRaise)
{
    // An encoding name that is not known is an error, not a fallback.
    EXPECT_THROW(xml::LoadXmlDocument("<?xml version=\"1.0\" encoding=\"x-no-such\"?><r/>"), EXmlError);
    EXPECT_THROW(xml::LoadXmlDocument("<r><unclosed></r>"), EXmlError);
    EXPECT_THROW(xml::LoadXmlDocument(""), EXmlError);
    try {
        xml::LoadXmlDocument("not xml");
        ADD_FAILURE() << "parsed";
    } catch (const EXmlError& e) {
        // Parse failures carry the "XML parse error" prefix.
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("XML parse error"))) << e.Message().toStdString();
    }
}

TEST(XmlUtils, AccessorsGiveEmptyTextForWhatIsMissing)
{
    const auto doc = xml::LoadXmlDocument("<r><a x=\"1\">text</a><b/><c><![CDATA[cdata]]></c></r>");
    const pugi::xml_node root = doc->document_element();
    EXPECT_EQ(xml::ChildText(root, "a"), QStringLiteral("text"));
    // An element without text and a missing child both give an empty string, and CDATA content
    // counts as text.
    EXPECT_EQ(xml::ChildText(root, "b"), QString());
    EXPECT_EQ(xml::ChildText(root, "c"), QStringLiteral("cdata"));
    EXPECT_EQ(xml::ChildText(root, "missing"), QString());
    EXPECT_EQ(xml::Attr(root.child("a"), "x"), QStringLiteral("1"));
    EXPECT_EQ(xml::Attr(root.child("a"), "y"), QString());
    // ToXmlText gives the element's markup, attributes included.
    EXPECT_EQ(xml::ToXmlText(root.child("a")), QStringLiteral("<a x=\"1\">text</a>"));
}
