/*
 * Walks the element children of the root in order and hands each on as a TPreviewStream, with the
 * trimmed "id" attribute as the song and the trimmed text as the address. Comment and text nodes
 * are skipped.
 */
#include "player/PreviewList.h"

#include "base/XmlUtils.h"
#include "log/Exception.h"
#include "log/Format.h"

#include <pugixml.hpp>

void ReadPreviewList(const pugi::xml_document& aDocument, const std::function<void(const TPreviewStream&)>& aAdd)
{
    const pugi::xml_node root = aDocument.document_element();
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        const QString idText = xml::Attr(child, "id").trimmed();
        bool ok = false;
        TPreviewStream stream;
        stream.SongID = idText.toInt(&ok);
        if (!ok)
            throw EConvertError(Format(QStringLiteral("'%s' is not a valid integer value"), {idText}));
        stream.Url = xml::Text(child).trimmed();
        aAdd(stream);
    }
}
