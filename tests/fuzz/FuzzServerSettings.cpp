// Fuzz target: the server settings document of the start-up answer.
#include "log/Exception.h"
#include "settings/ServerSettings.h"

#include <pugixml.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(aData, aSize))
        return 0;
    TServerSettings settings;
    try {
        settings.LoadFromXml(doc);
    } catch (const Exception&) {
        // refused: fine
    }
    return 0;
}
