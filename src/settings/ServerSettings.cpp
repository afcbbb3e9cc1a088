/*
 * Keeps one process-wide settings object that CreateServerSettings makes, FreeServerSettings drops
 * and ServerSettings() hands out, throwing when none exists. LoadFromXml fills it from a server
 * answer in a fixed order: the catalog flag, a table of named url nodes written into members
 * through member pointers, then the prices. Lookups search only direct children of the root
 * element.
 */
#include "settings/ServerSettings.h"

#include "base/TextUtils.h"
#include "log/Exception.h"
#include "log/Format.h"

#include <QLocale>

#include <cmath>
#include <cstring>

#include <memory>
#include <pugixml.hpp>

namespace {

// Creating again replaces the object, so references from ServerSettings() do not survive Create or
// Free calls.
std::unique_ptr<TServerSettings> ServerSettingsObject;

QString Utf8(const char* aText)
{
    return QString::fromUtf8(aText);
}

// A decimal amount with "." as separator, rounded to four decimal places.
TCurrency StrToCurrency(const QString& aText)
{
    bool ok = false;
    // The C locale accepts only "." as the decimal separator, so "1.5" parses in any user locale
    // while "1,5" fails; surrounding spaces are trimmed.
    const double value = QLocale::c().toDouble(aText.trimmed(), &ok);
    // NaN, infinities and magnitudes above 9.2e14 fail like non-numeric text.
    if (!ok || !std::isfinite(value) || std::fabs(value) > 9.2e14)
        throw EConvertError(Format(QStringLiteral("'%s' is not a valid floating point value"), {aText}));
    return TCurrency::FromDouble(value);
}

} // namespace

TServerSettings& ServerSettings()
{
    if (!ServerSettingsObject)
        throw Exception(QStringLiteral("Server settings are not created"));
    return *ServerSettingsObject;
}

bool ServerSettingsExist()
{
    return ServerSettingsObject != nullptr;
}

void CreateServerSettings()
{
    ServerSettingsObject = std::make_unique<TServerSettings>();
}

void FreeServerSettings()
{
    ServerSettingsObject.reset();
}

pugi::xml_node TServerSettings::NodeByName(const pugi::xml_document& aDoc, const char* aName) const
{
    const pugi::xml_node node = aDoc.document_element().child(aName);
    if (!node)
        throw Exception(Format(QStringLiteral("Node \"%s\" not found"), {Utf8(aName)}));
    return node;
}

QString TServerSettings::NodeAttrByName(const pugi::xml_document& aDoc, const char* aNodeName,
                                        const char* aAttrName) const
{
    // A missing attribute reads as empty text; only a missing node throws.
    return Utf8(NodeByName(aDoc, aNodeName).attribute(aAttrName).value());
}

QString TServerSettings::UrlNodeValue(const pugi::xml_document& aDoc, const char* aUrlName) const
{
    // The first url child whose name attribute matches exactly, case included, gives its text.
    for (pugi::xml_node node : aDoc.document_element().children("url"))
        if (std::strcmp(node.attribute("name").value(), aUrlName) == 0)
            return Utf8(node.text().get());
    throw Exception(Format(QStringLiteral("URL node \"%s\" not found"), {Utf8(aUrlName)}));
}

void TServerSettings::ParsePrices(const pugi::xml_document& aDoc)
{
    // Without an ownerlist, the loop runs no times and both prices keep the values LoadFromXml
    // set.
    const pugi::xml_node owners = aDoc.document_element().child("ownerlist");
    for (pugi::xml_node owner = owners.first_child(); owner; owner = owner.next_sibling()) {
        if (owner.type() != pugi::node_element)
            continue;
        bool ok = false;
        // A missing or non-numeric id is skipped, and only the first entry with id 0 is used.
        const int id = Utf8(owner.attribute("id").value()).trimmed().toInt(&ok, 10);
        if (!ok || id != 0)
            continue;
        // A missing or malformed price is empty or bad text, so StrToCurrency throws out of
        // LoadFromXml.
        PricePerMB = StrToCurrency(Utf8(owner.attribute("bitcostint").value()));
        PricePerSong = StrToCurrency(Utf8(owner.attribute("fixcostint").value()));
        return;
    }
}

void TServerSettings::LoadFromXml(const pugi::xml_document& aXmlDoc)
{
    CatalogUpdated = NodeAttrByName(aXmlDoc, "catalog", "updated") == QLatin1String("yes");

    struct TUrlField {
        const char* Name;
        QString TServerSettings::*Field;
    };
    static const TUrlField UrlFields[] = {
        {"NewsUrl", &TServerSettings::NewsUrl},
        {"ChartsUrl", &TServerSettings::ChartsUrl},
        {"CoversUrl", &TServerSettings::CoversUrl},
        {"CoversPageUrl", &TServerSettings::CoversPageUrl},
        {"PreviewBuiltinUrl", &TServerSettings::PreviewBuiltinUrl},
        {"HelpUrl", &TServerSettings::HelpUrl},
        {"PreviewSystemSongUrl", &TServerSettings::PreviewSystemSongUrl},
        {"PreviewSystemAlbumUrl", &TServerSettings::PreviewSystemAlbumUrl},
        {"PreviewSiteUrl", &TServerSettings::PreviewSiteUrl},
        {"OrderFileURL", &TServerSettings::OrderFileURL},
        {"OrderOEFileURL", &TServerSettings::OrderOEFileURL},
        {"BalanceURL", &TServerSettings::BalanceURL},
        {"OrderBookmarkOEFileURL", &TServerSettings::OrderBookmarkOEFileURL},
        {"SimilarGroupsURL", &TServerSettings::SimilarGroupsURL},
        {"SimilarALbumsURL", &TServerSettings::SimilarALbumsURL},
        {"WhatElseAlbumsURL", &TServerSettings::WhatElseAlbumsURL},
        {"RelatedInfoURL", &TServerSettings::RelatedInfoURL},
        {"PasswordReminderURL", &TServerSettings::PasswordReminderURL},
        {"SupportURL", &TServerSettings::SupportURL},
        {"ReplenishBalanceURL", &TServerSettings::AppVersionUrl},
    };
    // A missing url name throws, and the members written before it keep their new values.
    for (const TUrlField& url : UrlFields)
        this->*url.Field = UrlNodeValue(aXmlDoc, url.Name);

    // Fallback prices: the price_per_mb value times 100 goes to FromScaled and the per-song price
    // is zero, unless ParsePrices finds owner 0.
    PricePerMB = TCurrency::FromScaled(int64_t(StrToInt(NodeAttrByName(aXmlDoc, "price_per_mb", "value"))) * 100);
    PricePerSong = TCurrency();
    ParsePrices(aXmlDoc);
}
