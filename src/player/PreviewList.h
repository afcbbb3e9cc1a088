// The store's preview list, the answer of PreviewBuiltinUrl: a root element
// with one child per stream, its "id" attribute the song and its text the
// stream address.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace pugi {
class xml_document;
}

struct TPreviewStream {
    int32_t SongID = 0;
    QString Url;
};

// Hands each stream of the list to aAdd, in order. A child whose id is not
// a number raises EConvertError ("'x' is not a valid integer value"); the
// streams before it have been handed over by then.
void ReadPreviewList(const pugi::xml_document& aDocument, const std::function<void(const TPreviewStream&)>& aAdd);
