/*
 * Dispatches tag writing and removal to the family writers by tag type or file format.
 * ExtendStream makes or removes room at the start of a stream by shifting all of its content. It
 * first offers the shift to the stream's ShiftContent and copies through one buffer only when the
 * stream declines. ReadTagBytes is the families' bounded read, reporting a short file as a tag
 * format error.
 */
#include "tags/TagWriter.h"

#include "log/Format.h"
#include "tags/TagAPE.h"
#include "tags/TagFLAC.h"
#include "tags/TagID3.h"
#include "tags/TagMP4.h"
#include "tags/TagOgg.h"
#include "tags/TagWMA.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// ttNone: remove the tag that belongs to the file's format.
void ClearTag(TTagStream& aStream, TFileFormat aFileFormat, const TTagData& aTagData)
{
    // Each format's family writer is called with its clear flag set. MPC, APE and OptimFROG files
    // use the APE writer; the version passed does not matter because clearing returns before a tag
    // is built.
    switch (aFileFormat) {
    case ffMp3:
        ClearMp3Tag(aStream);
        return;
    case ffWma:
        AddWMATag(aStream, aTagData, true);
        return;
    case ffOgg:
        AddOGGTag(aStream, aTagData, true);
        return;
    case ffMpc:
    case ffApe:
    case ffOFR:
        AddAPETag(aStream, aTagData, false, true);
        return;
    case ffFlac:
        AddFLACTag(aStream, aTagData, true);
        return;
    case ffMp4:
        AddMPEG4Tag(aStream, aTagData, true);
        return;
    case ffUnknown:
        return;
    }
}

[[noreturn]] void RaiseCannotShift(int64_t aSize, int64_t aExtendOn)
{
    throw ETagStreamError(
        Format(QStringLiteral("Cannot shift the content of a stream of %d bytes by %d bytes"), {aSize, aExtendOn}));
}

} // namespace

TTagData TagData(const QString& aArtist, const QString& aAlbum, const QString& aTitle, uint16_t aTrack,
                 uint16_t aYear, const QString& aComment)
{
    TTagData data;
    data.Artist = aArtist;
    data.Album = aAlbum;
    data.Title = aTitle;
    data.Track = aTrack;
    data.Year = aYear;
    data.Comment = aComment;
    return data;
}

TTagType StrToTagType(const QString& S)
{
    // The comparison ignores case, and the lowest matching index wins.
    for (int i = 0; i < TagTypeCount; ++i)
        if (S.compare(QLatin1String(TagTypeNames[i]), Qt::CaseInsensitive) == 0)
            return TTagType(i);
    return ttNone;
}

void AddTagToFile(TTagStream& aStream, TFileFormat aFileFormat, TTagType aTagType, const TTagData& aTagData,
                  bool aSkipTagCheck)
{
    // The file format is used only by ttNone; every other tag type picks its writer alone.
    switch (aTagType) {
    case ttNone:
        ClearTag(aStream, aFileFormat, aTagData);
        return;
    case ttID3V1:
        AddID3v1xTag(aStream, aTagData, false);
        return;
    case ttID3V11:
        AddID3v1xTag(aStream, aTagData, true);
        return;
    case ttID3V2:
        AddID3v2xTag(aStream, aTagData, aSkipTagCheck);
        return;
    case ttAPE1:
        AddAPETag(aStream, aTagData, false, false);
        return;
    case ttAPE2:
        AddAPETag(aStream, aTagData, true, false);
        return;
    case ttOGG:
        AddOGGTag(aStream, aTagData, false);
        return;
    case ttWMA:
        AddWMATag(aStream, aTagData, false);
        return;
    case ttFLAC:
        AddFLACTag(aStream, aTagData, false);
        return;
    case ttMPEG4:
        AddMPEG4Tag(aStream, aTagData, false);
        return;
    }
    // A tag type outside the enumeration: nothing to write.
}

void ExtendStream(TTagStream& exStream, int64_t ExtendOn, int64_t aBufferSize)
{
    if (ExtendOn == 0)
        return;
    if (aBufferSize <= 0)
        throw ETagStreamError(Format(QStringLiteral("Invalid shift buffer size %d"), {aBufferSize}));
    const int64_t size = exStream.Size();
    // Refused before anything is moved: a shift past the largest size, or the
    // removal of more than the whole content (that would cut the file to
    // nothing or to a negative size).
    if (ExtendOn > 0 ? ExtendOn > std::numeric_limits<int64_t>::max() - size : ExtendOn < -size)
        RaiseCannotShift(size, ExtendOn);
    if (exStream.ShiftContent(ExtendOn))
        return;
    // Never more buffer than there is content to move (small files stay cheap).
    const int64_t bufSize = std::max<int64_t>(1, std::min(aBufferSize, size));
    std::vector<char> storage(static_cast<size_t>(bufSize));
    char* const buffer = storage.data();

    if (ExtendOn > 0) {
        // The stream grows before anything moves, so a failing resize, such as a full disk, raises
        // while the content is still unmoved.
        exStream.SetSize(size + ExtendOn);
        // From the end backwards, so no block is overwritten before it is read.
        for (int64_t k = 1; k <= size / bufSize; ++k) {
            exStream.Seek(size - k * bufSize);
            exStream.ReadBuffer(buffer, bufSize);
            exStream.Seek(size + ExtendOn - k * bufSize);
            exStream.Write(buffer, bufSize);
        }
        const int64_t rest = size % bufSize;
        if (rest != 0) {
            exStream.Seek(0);
            exStream.ReadBuffer(buffer, rest);
            exStream.Seek(ExtendOn);
            exStream.Write(buffer, rest);
        }
        return;
    }

    const int64_t cut = -ExtendOn;
    const int64_t remaining = size - cut;
    const int64_t blocks = remaining / bufSize;
    // Shrinking copies from the front, since each destination lies below its source. Example: size
    // 10, ExtendOn -3, buffer 4: [3,7) goes to [0,4) and [7,10) to [4,7).
    for (int64_t k = 0; k < blocks; ++k) {
        exStream.Seek(cut + k * bufSize);
        exStream.ReadBuffer(buffer, bufSize);
        exStream.Seek(k * bufSize);
        exStream.Write(buffer, bufSize);
    }
    const int64_t rest = remaining % bufSize;
    if (rest != 0) {
        exStream.Seek(cut + blocks * bufSize);
        exStream.ReadBuffer(buffer, rest);
        exStream.Seek(blocks * bufSize);
        exStream.Write(buffer, rest);
    }
    // The cut comes last, so no source bytes are dropped before they are copied.
    exStream.SetSize(remaining);
}

QByteArray ReadTagBytes(TTagStream& aStream, int64_t aOffset, int64_t aCount, const QString& aWhat)
{
    const int64_t size = aStream.Size();
    // The check is written as aCount > size - aOffset so the sum cannot overflow. A count of 0 at
    // the very end is allowed and gives an empty array.
    if (aOffset < 0 || aCount < 0 || aOffset > size || aCount > size - aOffset)
        throw ETagException(Format(QStringLiteral("%s: %d bytes at %d reach past the end of the file (%d bytes)"),
                                   {aWhat, aCount, aOffset, size}));
    aStream.Seek(aOffset);
    return aStream.ReadBytes(aCount);
}
