/*
 * Loads XML documents through pugixml after deciding how their bytes are to be read, and wraps
 * pugixml node and attribute reads as QString values and range-checked integers. LoadXml looks for
 * a BOM first, then for the declaration's encoding name. A Unicode or missing name leaves
 * detection to the parser. Any other name is decoded with QStringDecoder and re-encoded as UTF-8
 * before parsing. Unknown encodings, bad 8-bit text and parse errors raise EXmlError; IntAttr
 * raises EConvertError.
 */
#include "base/XmlUtils.h"

#include "base/TextUtils.h"
#include "log/Format.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <sstream>

namespace xml {

namespace {

// An empty name, as DeclaredEncoding gives when there is no declaration, counts as Unicode, so
// pugixml's own detection handles such documents.
bool IsUnicodeEncoding(const QString& aName)
{
    const QString name = aName.toLower();
    return name.isEmpty() || name == QLatin1String("utf-8") || name == QLatin1String("utf8") ||
           name.startsWith(QLatin1String("utf-16")) || name.startsWith(QLatin1String("utf-32")) ||
           name == QLatin1String("ucs-2") || name == QLatin1String("ucs-4");
}

// UTF-8, UTF-16 LE and UTF-16 BE byte order marks; with one of them present the declaration is not
// consulted.
bool HasUnicodeBom(const QByteArray& aBytes)
{
    return aBytes.startsWith("\xEF\xBB\xBF") || aBytes.startsWith("\xFF\xFE") || aBytes.startsWith("\xFE\xFF");
}

} // namespace

QString DeclaredEncoding(const QByteArray& aBytes)
{
    // The declaration is ASCII in every 8-bit encoding; look only at its line.
    if (!aBytes.startsWith("<?xml"))
        return {};
    // Only the text before the first "?>" is searched, so an encoding attribute later in the
    // document is never picked up.
    const int end = aBytes.indexOf("?>");
    if (end < 0)
        return {};
    const QString decl = QString::fromLatin1(aBytes.left(end));
    // The backreference \1 makes the closing quote match the opening one, so both quote styles
    // give the bare name from the second group.
    static const QRegularExpression re(QStringLiteral("encoding\\s*=\\s*([\"'])([A-Za-z0-9._:-]+)\\1"));
    const QRegularExpressionMatch m = re.match(decl);
    return m.hasMatch() ? m.captured(2) : QString();
}

pugi::xml_encoding LoadXml(pugi::xml_document& aDoc, const QByteArray& aBytes, unsigned aOptions)
{
    QByteArray utf8;
    pugi::xml_encoding encoding = pugi::encoding_auto;
    // A BOM wins: with one, declared stays empty and IsUnicodeEncoding leaves the parser to detect
    // the encoding from the BOM.
    const QString declared = HasUnicodeBom(aBytes) ? QString() : DeclaredEncoding(aBytes);
    if (!IsUnicodeEncoding(declared)) {
        QStringDecoder decoder(declared.toLatin1().constData());
        if (!decoder.isValid())
            throw EXmlError(Format(QStringLiteral("Unsupported XML encoding \"%s\""), {declared}));
        const QString text = decoder.decode(aBytes);
        if (decoder.hasError())
            throw EXmlError(Format(QStringLiteral("Invalid %s text in XML document"), {declared}));
        // The transcoded text replaces the bytes and encoding_utf8 is passed explicitly, so
        // pugixml reads it as UTF-8 even though its declaration still names the 8-bit encoding.
        utf8 = text.toUtf8();
        encoding = pugi::encoding_utf8;
    }
    // utf8 stays null unless a transcoding happened; load_buffer copies whichever buffer it gets,
    // so the local one may go out of scope afterwards.
    const QByteArray& data = utf8.isNull() ? aBytes : utf8;
    const pugi::xml_parse_result result =
        aDoc.load_buffer(data.constData(), size_t(data.size()), aOptions, encoding);
    // The reported offset counts bytes of the parsed buffer, that is of the UTF-8 text when a
    // transcoding happened.
    if (!result)
        throw EXmlError(Format(QStringLiteral("XML parse error: %s at offset %d"),
                               {QString::fromUtf8(result.description()), qint64(result.offset)}));
    return result.encoding;
}

std::unique_ptr<pugi::xml_document> LoadXmlDocument(const QByteArray& aBytes)
{
    auto doc = std::make_unique<pugi::xml_document>();
    LoadXml(*doc, aBytes);
    return doc;
}

QString Text(const pugi::xml_node& aNode)
{
    return QString::fromUtf8(aNode.text().get());
}

QString Attr(const pugi::xml_node& aNode, const char* aName)
{
    return QString::fromUtf8(aNode.attribute(aName).value());
}

// A missing attribute and a present but malformed or out-of-range one both give nothing; IntAttr
// tells these cases apart in its message.
std::optional<int64_t> TryIntAttr(const pugi::xml_node& aNode, const char* aName, int64_t aMin, int64_t aMax)
{
    const pugi::xml_attribute attribute = aNode.attribute(aName);
    if (!attribute)
        return std::nullopt;
    return TryStrToInt(std::string_view(attribute.value()), aMin, aMax);
}

int64_t IntAttr(const pugi::xml_node& aNode, const char* aName, int64_t aMin, int64_t aMax)
{
    const pugi::xml_attribute attribute = aNode.attribute(aName);
    if (!attribute)
        throw EConvertError(Format(QStringLiteral("Attribute \"%s\" is missing"), {aName}));
    const std::optional<int64_t> value = TryStrToInt(std::string_view(attribute.value()), aMin, aMax);
    if (!value)
        throw EConvertError(Format(QStringLiteral("'%s' is not a valid integer value (attribute \"%s\")"),
                                   {QString::fromUtf8(attribute.value()), aName}));
    return *value;
}

QString ChildText(const pugi::xml_node& aNode, const char* aName)
{
    return Text(aNode.child(aName));
}

// format_raw prints without indentation or line breaks, so the empty indent string passed here has
// no effect.
QString ToXmlText(const pugi::xml_node& aNode)
{
    std::ostringstream out;
    aNode.print(out, "", pugi::format_raw);
    return QString::fromStdString(out.str());
}

} // namespace xml
