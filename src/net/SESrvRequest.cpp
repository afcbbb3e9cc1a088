/*
 * Sends form requests wrapped in fixed envelope fields and turns the answer into an XML document.
 * PrepareRequest replaces any envelope fields among the caller's POST lines with fresh ones and
 * caps the answer size. After the transfer, PrepareResponse reads the bytes collected in the
 * memory stream, and UnpackEnvelope checks the signature and the MD5 from the text header,
 * inflates the body when asked, and hands it to the XML loader. CheckSuccessful then requires both
 * a successful run and a document with a root element.
 */
#include "net/SESrvRequest.h"

#include "base/CodePage.h"
#include "base/XmlUtils.h"
#include "settings/Settings.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <zlib.h>

namespace {

// An answer inflating beyond this is refused rather than exhausting memory.
constexpr qsizetype MaxInflatedSize = qsizetype(256) << 20;
// A store answer is refused beyond this (before inflating).
constexpr int64_t MaxAnswerSize = int64_t(64) << 20;

// PrepareRequest owns these fields: any copies the caller added are removed before each run, and
// fresh ones are appended.
const char* const EnvelopeFieldNames[] = {"ProtocolVersion", "CustomContentType", "Language", "Compress"};

// Returns the index of the first field whose name matches aName, ignoring case, or -1. The name is
// the text before '=', or the whole line if there is no '='.
int FieldIndex(const QStringList& aFields, const QString& aName)
{
    for (int i = 0; i < aFields.size(); ++i) {
        const QString& line = aFields[i];
        const int eq = line.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? line : line.left(eq);
        if (name.compare(aName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

// Inflates a zlib stream into one growing buffer. The buffer starts at four times the input size
// (at least 4096 bytes) and doubles whenever it is full, up to MaxInflatedSize. For example, 10000
// input bytes start a 40000-byte buffer, then 80000, then 160000. Every failure path ends the zlib
// state before throwing.
QByteArray ZDecompress(const QByteArray& aData)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw EZDecompressionError(QStringLiteral("zlib initialisation failed"));
    QByteArray out;
    out.resize(std::max<qsizetype>(4096, aData.size() * 4));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.constData()));
    zs.avail_in = uInt(aData.size());
    int rc = Z_OK;
    for (;;) {
        // When total_out equals the buffer size, inflate has no room left to write.
        if (zs.total_out == uLong(out.size())) {
            if (out.size() >= MaxInflatedSize) {
                inflateEnd(&zs);
                throw EZDecompressionError(QStringLiteral("inflated data too large"));
            }
            out.resize(std::min(out.size() * 2, MaxInflatedSize));
        }
        // Points zlib at the free space after the output written so far. This must be recomputed
        // after every resize, because the buffer may have moved.
        zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
        zs.avail_out = uInt(out.size() - qsizetype(zs.total_out));
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            // All input used and no end of stream: cut short.
            inflateEnd(&zs);
            throw EZDecompressionError(QStringLiteral("unexpected end of compressed data"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            const QString message = zs.msg ? QString::fromLatin1(zs.msg) : QStringLiteral("inflate error %1").arg(rc);
            inflateEnd(&zs);
            throw EZDecompressionError(message);
        }
    }
    // Shrinks the buffer to the bytes actually produced.
    out.resize(qsizetype(zs.total_out));
    inflateEnd(&zs);
    return out;
}

// The answer must start with EnvelopeSignature, followed by a text header of name=value lines, one
// NUL byte, and then the body. The body's MD5 must match the header's MD5 value (hex, any case),
// and the body is inflated only when COMPRESSED is exactly "1".
QByteArray UnpackEnvelope(const QByteArray& aResponse)
{
    // The lambda defers conversion, so the raw text is converted only when an error is actually
    // raised.
    const auto rawText = [&aResponse] { return AnsiToString(aResponse); };
    if (!aResponse.startsWith(EnvelopeSignature))
        throw ELogMngrException(QStringLiteral("PrepareResponse"), QStringLiteral("INVALID_FORMAT"), rawText());
    const qsizetype nul = aResponse.indexOf('\0');
    if (nul < 0)
        throw ELogMngrException(QStringLiteral("PrepareResponse"), QStringLiteral("INVALID_FORMAT"), rawText());

    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = QString::fromLatin1(aResponse.left(nul)).split(lineBreak);
    QString md5;
    bool haveMd5 = false;
    bool compressed = false;
    bool haveCompressed = false;
    // The first line holds the signature; the rest of it is ignored.
    for (int i = 1; i < lines.size(); ++i) {
        const int eq = lines[i].indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString name = lines[i].left(eq);
        const QString value = lines[i].mid(eq + 1);
        // Only the first MD5 line and the first COMPRESSED line count; repeats and unknown names
        // are ignored.
        if (!haveMd5 && name.compare(QLatin1String("MD5"), Qt::CaseInsensitive) == 0) {
            md5 = value;
            haveMd5 = true;
        } else if (!haveCompressed && name.compare(QLatin1String("COMPRESSED"), Qt::CaseInsensitive) == 0) {
            compressed = value == QLatin1String("1");
            haveCompressed = true;
        }
    }

    QByteArray body = aResponse.mid(nul + 1);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
    // A header without MD5 is refused in the same way as a wrong digest.
    if (!haveMd5 || digest.compare(md5, Qt::CaseInsensitive) != 0)
        throw ELogMngrException(QStringLiteral("XmlRequest"), QStringLiteral("INVALID_MD5"), rawText());

    if (compressed) {
        try {
            // Any std::exception from inflating is logged through HandleException and then
            // replaced by a single DECOMPRESS_ERROR carrying the raw answer.
            body = ZDecompress(body);
        } catch (const std::exception&) {
            try {
                HandleException(QStringLiteral("PrepareResponse"));
            } catch (...) {
                // A log that cannot be written must not hide the envelope error.
            }
            throw ELogMngrException(QStringLiteral("XmlRequest"), QStringLiteral("DECOMPRESS_ERROR"), rawText());
        }
    }
    return body;
}

TSESrvRequest::TSESrvRequest(TRequestCallback aCallbackProc) : THttpRequest(std::move(aCallbackProc)) {}

TSESrvRequest::~TSESrvRequest()
{
    // Stop runs first, so the worker thread cannot call this class's overrides while they are
    // being torn down.
    Stop();
}

// An empty value removes the first field with that name (case ignored). Otherwise, the first match
// is replaced in place or a new line is appended; for example, "Id" with "7" turns ["id=3"] into
// ["Id=7"].
void TSESrvRequest::AddPostParam(const QString& aName, const QString& aValue)
{
    QStringList& fields = Post();
    const int index = FieldIndex(fields, aName);
    if (aValue.isEmpty()) {
        if (index >= 0)
            fields.removeAt(index);
        return;
    }
    const QString line = aName + QLatin1Char('=') + aValue;
    if (index >= 0)
        fields[index] = line;
    else
        fields.append(line);
}

bool TSESrvRequest::PrepareRequest()
{
    // Each run sends every envelope field exactly once, after all the
    // caller's fields: copies from an earlier run are taken out first.
    QStringList& fields = Post();
    for (const char* name : EnvelopeFieldNames)
        for (int index; (index = FieldIndex(fields, QLatin1String(name))) >= 0;)
            fields.removeAt(index);
    fields.append(QStringLiteral("%1=%2").arg(QLatin1String("ProtocolVersion"), QLatin1String("2.0")));
    // When no settings exist, no CustomContentType field is sent.
    const QString contentType = SettingsExist() ? SettingsSnapshot()->CustomContentType : QString();
    if (!contentType.isEmpty())
        fields.append(QStringLiteral("%1=%2").arg(QLatin1String("CustomContentType"), contentType));
    fields.append(QStringLiteral("%1=%2").arg(QLatin1String("Language"), QLatin1String("EN")));
    fields.append(QStringLiteral("%1=%2").arg(QLatin1String("Compress")).arg(FCompress ? 1 : 0));
    Http().MaxResponseSize = MaxAnswerSize;
    // The base class decides whether a transfer is needed; the envelope fields are already in
    // place in either case.
    return THttpRequest::PrepareRequest();
}

std::unique_ptr<TStream> TSESrvRequest::CreateResponseStream()
{
    // A memory stream lets ResponseBytes read the whole answer at once.
    return std::make_unique<TMemoryStream>();
}

void TSESrvRequest::PrepareResponse()
{
    THttpRequest::PrepareResponse();
    // FXmlResponse is replaced only after the body has been unpacked and loaded, so an exception
    // from either step leaves the previous document in place.
    const QByteArray response = ResponseBytes();
    const QByteArray body = UnpackEnvelope(response);
    auto doc = xml::LoadXmlDocument(body);
    FXmlResponse = std::move(doc);
}

QByteArray TSESrvRequest::ResponseBytes() const
{
    // Returns empty when no response stream exists yet or it is not a memory stream, since
    // dynamic_cast of a null pointer gives null.
    if (const auto* memory = dynamic_cast<const TMemoryStream*>(ResponseStream()))
        return memory->Data();
    return {};
}

QString TSESrvRequest::GetResponseAsString()
{
    // Converts the raw bytes, envelope header included, through AnsiToString.
    return AnsiToString(ResponseBytes());
}

void TSESrvRequest::CheckSuccessful()
{
    // A failure of the run itself is raised first, so only a successful run reaches the XML
    // checks.
    THttpRequest::CheckSuccessful();
    if (!FXmlResponse)
        throw Exception(QStringLiteral("Xml is not assigned!"));
    if (!FXmlResponse->document_element())
        throw Exception(QStringLiteral("Xml DocumentElement is not assigned!"));
}
