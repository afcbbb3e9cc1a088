// Fuzz target: the store's answer envelope (signature, MD5, compression).
#include "log/Exception.h"
#include "net/SESrvRequest.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    try {
        UnpackEnvelope(QByteArray(reinterpret_cast<const char*>(aData), qsizetype(aSize)));
    } catch (const Exception&) {
        // refused: fine
    }
    return 0;
}
