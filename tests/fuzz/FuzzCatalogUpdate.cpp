// Fuzz target: the store's answer to "catalogupdate", the list of catalog
// packages to fetch, and the addresses they are fetched from.
#include "base/XmlUtils.h"
#include "catalog/CatalogUpdater.h"
#include "log/Exception.h"

#include <QByteArray>

#include <pugixml.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    try {
        // Read as the request reads every answer.
        const auto document = xml::LoadXmlDocument(QByteArray(reinterpret_cast<const char*>(aData), qsizetype(aSize)));
        const pugi::xml_document& doc = *document;
        const TCatalogUpdateKind kind = ReadCatalogUpdateKind(doc);
        const QList<TUpdateInfo> list = ReadCatalogUpdateList(doc);
        // A full update is one package; every entry has the answer's kind.
        if (list.isEmpty() || (kind == TCatalogUpdateKind::Full && list.size() != 1))
            std::abort();
        for (const TUpdateInfo& info : list) {
            if (info.IsFullUpdate != (kind == TCatalogUpdateKind::Full))
                std::abort();
            // The package is fetched from the folder the store named.
            const QString url = CatalogPackageUrl(info.URL);
            if (!url.startsWith(ExtractUrlFilePath(info.URL)) ||
                ExtractUrlFilePath(info.URL) + ExtractUrlFileName(info.URL) != info.URL)
                std::abort();
        }
    } catch (const Exception&) {
        // refused: fine
    }
    return 0;
}
