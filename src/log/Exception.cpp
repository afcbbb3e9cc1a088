/*
 * Helpers that raise this module's exceptions and turn errors into message text. ExceptionMessage
 * rethrows a captured error to take Exception's Message, a standard exception's what(), or fixed
 * text for anything else.
 */
#include "log/Exception.h"

#include <cerrno>
#include <cstring>

void Abort()
{
    throw EAbort(QStringLiteral("Operation aborted"));
}

QString SysErrorMessage(int aErrorCode)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    const char* text = strerror_r(aErrorCode, buf, sizeof buf);
    return QString::fromLocal8Bit(text);
}

QString ExceptionMessage(std::exception_ptr aError)
{
    try {
        std::rethrow_exception(aError);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void RaiseLastOSError(int aErrorCode)
{
    // A negative code means reading errno at the time of the call.
    const int code = aErrorCode < 0 ? errno : aErrorCode;
    throw EOSError(SysErrorMessage(code));
}
