/*
 * Keeps the process-wide user settings: a single TSettings is created by SettingsModule::Start,
 * filled with defaults by Init and then from a name=value text file by Load, and written back by
 * Save. LoadFromBytes decodes the file bytes and looks keys up through TValueLines, keeping the
 * current value for most keys whose line is missing or unusable. SaveToBytes writes the reverse
 * and skips empty values. Init, LoadFromBytes, SetCredentials, Save and both copy operations call
 * Publish, which stores an immutable copy of the values that other threads read through Snapshot
 * or SettingsSnapshot. Passwords and credentials are stored as UTF-16 text, compressed with zlib
 * and base64-encoded.
 */
#include "settings/Settings.h"

#include "settings/ServerSettings.h"

#include "base/CodePage.h"
#include "base/FileUtils.h"
#include "base/TextUtils.h"
#include "log/Exception.h"
#include "log/Format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <memory>
#include <optional>
#include <zlib.h>

// Set by SettingsModule::Start and, if still empty, by Init; Init copies it into
// DownloadFileNameMask.
QString DefaultDownloadFileMask;

QString BuildDefaultDownloadFileMask()
{
    // Joined with PathDelim so the pieces become folder levels; the mask keeps the "%S" that
    // IsDownloadFileNameMaskValid requires.
    const QString sep(PathDelim);
    return QStringLiteral("%G") + sep + QStringLiteral("%A (%Y)") + sep + QStringLiteral("%T - %S");
}

namespace {

// Owns the settings between SettingsModule::Start and Stop. Outside that span it is null,
// Settings() throws and SettingsSnapshot() returns defaults.
std::unique_ptr<TSettings> SettingsObject;

// name=value lines: the first line whose name matches without regard to case wins.
class TValueLines {
public:
    explicit TValueLines(const QString& aText)
    {
        QString text = aText;
        // CRLF is replaced before lone CR, so "a\r\nb" gives two lines rather than three with an
        // empty one between.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        FLines = text.split(QLatin1Char('\n'));
    }

    // The name is the text before the first '=', untrimmed, so " Port=1" does not match "Port".
    // The value is everything after it, so "Mask=a=b" yields "a=b". Lines without '=' are skipped,
    // and nullopt when nothing matches lets callers tell a missing key from an empty value.
    std::optional<QString> Value(const QString& aKey) const
    {
        for (const QString& line : FLines) {
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq < 0)
                continue;
            if (line.left(eq).compare(aKey, Qt::CaseInsensitive) == 0)
                return line.mid(eq + 1);
        }
        return std::nullopt;
    }

    // Missing and empty values both give an empty string here.
    QString ValueOrEmpty(const QString& aKey) const { return Value(aKey).value_or(QString()); }

private:
    QStringList FLines;
};

// The run-time's Boolean text: a number (non-zero is true) or "True"/"False".
std::optional<bool> TryStrToBool(const QString& aText)
{
    const QString text = aText.trimmed();
    bool ok = false;
    // Parsed with the C locale so a number reads the same under any system locale; "-1", as
    // BoolText writes, gives true.
    const double number = QLocale::c().toDouble(text, &ok);
    if (ok)
        return number != 0;
    // Only numbers and these two words are accepted; anything else, such as "yes", gives nullopt
    // and the caller picks the fallback.
    if (text.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

// A 16-bit number; a value outside 0..65535 keeps the current one.
void ReadWord(const TValueLines& aLines, const QString& aKey, uint16_t& aValue)
{
    // Example: "70000" or "-1" leaves aValue unchanged, while "443" sets 443. When TryStrToInt
    // yields no number the value also stays.
    const auto number = TryStrToInt(aLines.ValueOrEmpty(aKey));
    if (number && *number >= 0 && *number <= 0xFFFF)
        aValue = uint16_t(*number);
}

// Checks UTF-16 code units one by one. An empty string passes, so callers test emptiness
// themselves; path separators and ':' are allowed.
bool IsValidFolder(const QString& aFolder)
{
    for (QChar ch : aFolder) {
        const char16_t u = ch.unicode();
        if (u < 0x20 || u == u'"' || u == u'<' || u == u'>' || u == u'|' || u == u'*' || u == u'?')
            return false;
    }
    return true;
}

QString BoolText(bool aValue)
{
    // True is written as "-1"; TryStrToBool reads it back as true because any non-zero number is.
    return aValue ? QStringLiteral("-1") : QStringLiteral("0");
}

QString DecodeSettingsText(const QByteArray& aBytes)
{
    // A UTF-8 byte-order mark is stripped before decoding, and a UTF-16 mark picks the byte order
    // and is dropped. Without a mark the bytes go through the code-page conversion, the same
    // encoding SaveToBytes writes.
    if (aBytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(aBytes.mid(3));
    if (aBytes.startsWith("\xFF\xFE") || aBytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(aBytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE
                                                                  : QStringConverter::Utf16BE);
        return decoder.decode(aBytes.mid(2));
    }
    return AnsiToString(aBytes);
}

} // namespace

TSettings& Settings()
{
    // Throws instead of dereferencing null when called before SettingsModule::Start or after Stop.
    if (!SettingsObject)
        throw Exception(QStringLiteral("Settings are not created"));
    return *SettingsObject;
}

bool SettingsExist()
{
    return SettingsObject != nullptr;
}

std::shared_ptr<const TSettingsValues> SettingsSnapshot()
{
    if (SettingsObject)
        return SettingsObject->Snapshot();
    // One shared default instance built on first use, so the result is not null here either.
    static const auto defaults = std::make_shared<const TSettingsValues>();
    return defaults;
}

namespace SettingsModule {

void Start()
{
    // Built before the TSettings constructor runs, because Init copies it into
    // DownloadFileNameMask.
    DefaultDownloadFileMask = BuildDefaultDownloadFileMask();
    SettingsObject = std::make_unique<TSettings>();
    // Server settings are created after the settings object and freed in Stop before it.
    CreateServerSettings();
}

void Stop()
{
    FreeServerSettings();
    SettingsObject.reset();
}

} // namespace SettingsModule

TSettings::TSettings()
{
    // Defaults first, so every key missing from the file, or a missing file, leaves a defined
    // value. If Load throws EOSError, construction fails and Start leaves SettingsObject unset.
    Init();
    Load();
}

TSettings::TSettings(const TSettings& aOther)
    : TSettingsValues(aOther), FAppFolder(aOther.FAppFolder), FAppDataFolder(aOther.FAppDataFolder),
      FSettingsFilePath(aOther.FSettingsFilePath)
{
    // The atomic snapshot is not copied with the values, so the copy publishes its own; without
    // this its Snapshot() would return null.
    Publish();
}

TSettings& TSettings::operator=(const TSettings& aOther)
{
    if (this != &aOther) {
        TSettingsValues::operator=(aOther);
        FAppFolder = aOther.FAppFolder;
        FAppDataFolder = aOther.FAppDataFolder;
        FSettingsFilePath = aOther.FSettingsFilePath;
        // The assigned values replace this object's published snapshot.
        Publish();
    }
    return *this;
}

void TSettings::Init()
{
    // All three paths derive from the local app-data folder. Load and Save use FSettingsFilePath,
    // and Save creates FAppFolder when it is absent.
    FAppFolder = PathJoin(LocalAppDataFolder(), QStringLiteral("SorvelinX"));
    FAppDataFolder = PathJoin(FAppFolder, QStringLiteral("databases"));
    FSettingsFilePath = PathJoin(FAppFolder, QStringLiteral("settings.txt"));

    AlbumGrouping = false;
    AutoDownloading = true;
    // The folder ends with PathDelim, the same form that LoadFromBytes and the dialog's SaveData
    // produce.
    DownloadFolder = PathJoin(MusicFolder(), QStringLiteral("SorvelinX")) + QChar(PathDelim);
    // Covers a TSettings built without SettingsModule::Start having set the mask.
    if (DefaultDownloadFileMask.isEmpty())
        DefaultDownloadFileMask = BuildDefaultDownloadFileMask();
    DownloadFileNameMask = DefaultDownloadFileMask;
    DownloadFileReplaceSpaces = false;
    TagMp3Type = ttID3V2;
    TagWmaType = ttWMA;
    TagOggType = ttOGG;
    TagMpcType = ttAPE2;
    TagFlacType = ttFLAC;
    Host = QString::fromLatin1(DefaultHost);
    Port = 80;
    Timeout = 5;
    UseProxy = false;
    ProxyServer.clear();
    ProxyPort = 8080;
    UseProxyLogin = false;
    ProxyLogin.clear();
    ProxyPassword.clear();
    Login.clear();
    Password.clear();
    RememberCredentials = false;
    BitrateForPrice = 192;
    CustomContentType.clear();
    // Publishes the defaults; Load republishes only when a file is read.
    Publish();
}

void TSettings::Load()
{
    QFile file(FSettingsFilePath);
    // A missing file is not an error: the defaults from Init stay.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw EOSError(Format(QStringLiteral("Cannot open file \"%s\". %s"), {FSettingsFilePath, file.errorString()}));
    LoadFromBytes(file.readAll());
}

void TSettings::LoadFromBytes(const QByteArray& aBytes)
{
    const TValueLines lines(DecodeSettingsText(aBytes));

    // Only the exact text "1" turns grouping on, while AutoDownloading stays on unless the text is
    // exactly "0". A missing key therefore gives false and true respectively.
    AlbumGrouping = lines.ValueOrEmpty(QStringLiteral("AlbumGrouping")) == QLatin1String("1");
    AutoDownloading = lines.ValueOrEmpty(QStringLiteral("AutoDownloading")) != QLatin1String("0");

    const QString folder = lines.ValueOrEmpty(QStringLiteral("DownloadFolder"));
    // An empty or refused folder keeps the current one. An accepted one gets a trailing PathDelim;
    // with "/" as PathDelim, "/home/u/Music" becomes "/home/u/Music/".
    if (!folder.isEmpty() && IsValidFolder(folder))
        DownloadFolder = folder.endsWith(PathDelim) ? folder : folder + QChar(PathDelim);

    const QString mask = lines.ValueOrEmpty(QStringLiteral("DownloadFileNameMask"));
    // A mask failing IsDownloadFileNameMaskValid, such as one without "%S", is ignored.
    if (!mask.isEmpty() && IsDownloadFileNameMaskValid(mask))
        DownloadFileNameMask = mask;

    // Unlike UseProxy below, a missing or unreadable value resets this to false rather than
    // keeping the current value.
    DownloadFileReplaceSpaces =
        TryStrToBool(lines.ValueOrEmpty(QStringLiteral("DownloadFileReplaceSpaces"))).value_or(false);

    // Each tag type falls back to its current value unless the text names a type allowed for that
    // format.
    TagMp3Type = GetTagType(lines.ValueOrEmpty(QStringLiteral("Mp3Tag")), Mp3TagTypes, TagMp3Type);
    TagWmaType = GetTagType(lines.ValueOrEmpty(QStringLiteral("WmaTag")), WmaTagTypes, TagWmaType);
    TagOggType = GetTagType(lines.ValueOrEmpty(QStringLiteral("OggTag")), OggTagTypes, TagOggType);
    TagMpcType = GetTagType(lines.ValueOrEmpty(QStringLiteral("MpcTag")), MpcTagTypes, TagMpcType);
    TagFlacType = GetTagType(lines.ValueOrEmpty(QStringLiteral("FlacTag")), FlacTagTypes, TagFlacType);

    const QString host = lines.ValueOrEmpty(QStringLiteral("Host"));
    // An empty host keeps the current one.
    if (!host.isEmpty())
        Host = host;
    ReadWord(lines, QStringLiteral("Port"), Port);
    ReadWord(lines, QStringLiteral("Timeout"), Timeout);
    UseProxy = TryStrToBool(lines.ValueOrEmpty(QStringLiteral("UseProxy"))).value_or(UseProxy);
    // ProxyServer and ProxyLogin are always overwritten, with an empty string when their line is
    // missing. SaveToBytes omits them when empty, so empty values round-trip.
    ProxyServer = lines.ValueOrEmpty(QStringLiteral("ProxyServer"));
    ReadWord(lines, QStringLiteral("ProxyPort"), ProxyPort);
    UseProxyLogin = TryStrToBool(lines.ValueOrEmpty(QStringLiteral("UseProxyLogin"))).value_or(UseProxyLogin);
    ProxyLogin = lines.ValueOrEmpty(QStringLiteral("ProxyLogin"));
    // A password that fails to decode becomes empty.
    ProxyPassword = DecodePassword(lines.ValueOrEmpty(QStringLiteral("ProxyPassword")));

    const QString credentials = lines.ValueOrEmpty(QStringLiteral("Credentials"));
    // RememberCredentials is only set here and never cleared, so a file without this line leaves
    // it as it was.
    if (!credentials.isEmpty()) {
        RememberCredentials = true;
        SetCredentials(credentials);
    }

    // Clamped to MinBitrateForPrice..MaxBitrateForPrice: "64" gives 128 and "9999" gives 4096.
    // With no number, the current value is clamped instead.
    if (const auto bitrate = TryStrToInt(lines.ValueOrEmpty(QStringLiteral("BitrateForPrice"))))
        BitrateForPrice = uint16_t(std::clamp<int64_t>(*bitrate, MinBitrateForPrice, MaxBitrateForPrice));
    else
        BitrateForPrice = std::clamp<uint16_t>(BitrateForPrice, MinBitrateForPrice, MaxBitrateForPrice);

    // Value rather than ValueOrEmpty: a line "CustomContentType=" clears the field, while a
    // missing line keeps it.
    if (const auto contentType = lines.Value(QStringLiteral("CustomContentType")))
        CustomContentType = *contentType;
    Publish();
}

void TSettings::Publish() const
{
    // A fresh immutable copy of the values part only, so the folder paths are not included.
    // Readers holding an older snapshot keep it alive through their shared_ptr, and the release
    // store pairs with the acquire load in Snapshot.
    FSnapshot.store(std::make_shared<const TSettingsValues>(static_cast<const TSettingsValues&>(*this)),
                    std::memory_order_release);
}

QByteArray TSettings::SaveToBytes() const
{
    QStringList lines;
    // Empty values produce no line at all; LoadFromBytes then treats the key as missing, which for
    // Host keeps the current value.
    auto add = [&lines](const char* aKey, const QString& aValue) {
        if (!aValue.isEmpty())
            lines << QString::fromLatin1(aKey) + QLatin1Char('=') + aValue;
    };
    // AlbumGrouping and AutoDownloading use "1"/"0" to match the exact comparisons in
    // LoadFromBytes; the other flags use BoolText.
    add("AlbumGrouping", AlbumGrouping ? QStringLiteral("1") : QStringLiteral("0"));
    add("BitrateForPrice", QString::number(BitrateForPrice));
    add("AutoDownloading", AutoDownloading ? QStringLiteral("1") : QStringLiteral("0"));
    add("DownloadFolder", DownloadFolder);
    add("DownloadFileNameMask", DownloadFileNameMask);
    add("DownloadFileReplaceSpaces", BoolText(DownloadFileReplaceSpaces));
    add("Mp3Tag", TagTypeName(TagMp3Type));
    add("WmaTag", TagTypeName(TagWmaType));
    add("OggTag", TagTypeName(TagOggType));
    add("MpcTag", TagTypeName(TagMpcType));
    add("FlacTag", TagTypeName(TagFlacType));
    add("Host", Host);
    add("Port", QString::number(Port));
    add("Timeout", QString::number(Timeout));
    add("UseProxy", BoolText(UseProxy));
    add("ProxyServer", ProxyServer);
    add("ProxyPort", QString::number(ProxyPort));
    add("UseProxyLogin", BoolText(UseProxyLogin));
    add("ProxyLogin", ProxyLogin);
    add("ProxyPassword", EncodePassword(ProxyPassword));
    // Credentials are written only when remembering is on; otherwise the file holds no credentials
    // line.
    if (RememberCredentials)
        add("Credentials", GetCredentials());
    add("CustomContentType", CustomContentType);

    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return StringToAnsi(text);
}

void TSettings::Save() const
{
    // What is saved is what jobs starting from now on use.
    Publish();
    // Used only in the error message, with a trailing PathDelim.
    const QString folder = FAppFolder + QChar(PathDelim);
    // mkpath also creates any missing parent folders.
    if (!QFileInfo(FAppFolder).isDir() && !QDir().mkpath(FAppFolder))
        throw Exception(Format(QStringLiteral("Error creating directory \"%s\""), {folder}));

    // Written under a temporary name and renamed, so a failed write keeps the old file.
    // The file holds an encoded password: readable and writable by the user only.
    QSaveFile file(FSettingsFilePath);
    if (!file.open(QIODevice::WriteOnly))
        throw EOSError(Format(QStringLiteral("Cannot create file \"%s\". %s"), {FSettingsFilePath, file.errorString()}));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = SaveToBytes();
    // A short write counts as failure just like a failed commit, and commit is what replaces the
    // file.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EOSError(Format(QStringLiteral("Cannot write file \"%s\". %s"), {FSettingsFilePath, file.errorString()}));
}

QString TSettings::GetCredentials() const
{
    // Tab-joined before encoding; SetCredentials splits on the tab.
    return EncodePassword(Login + QLatin1Char('\t') + Password);
}

void TSettings::SetCredentials(const QString& aValue)
{
    const QStringList pieces = DecodePassword(aValue).split(QLatin1Char('\t'), Qt::KeepEmptyParts);
    // Exactly two pieces or nothing changes. An undecodable value decodes to empty and splits into
    // one piece, and a login or password containing a tab gives three or more; both leave Login
    // and Password as they were.
    if (pieces.size() == 2) {
        Login = pieces[0];
        Password = pieces[1];
        Publish();
    }
}

QString EncodePassword(const QString& aPassword)
{
    // Empty stays empty, so SaveToBytes omits the line.
    if (aPassword.isEmpty())
        return QString();
    QByteArray utf16;
    // Little-endian UTF-16: "ab" becomes the four bytes 61 00 62 00.
    utf16.resize(aPassword.size() * 2);
    for (int i = 0; i < aPassword.size(); ++i) {
        const char16_t u = aPassword[i].unicode();
        utf16[2 * i] = char(u & 0xFF);
        utf16[2 * i + 1] = char(u >> 8);
    }
    // compressBound gives the worst-case output size; compress2 updates size to the bytes actually
    // written, and the buffer is cut to that.
    uLongf size = compressBound(uLong(utf16.size()));
    QByteArray packed(int(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(utf16.constData()),
                  uLong(utf16.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw Exception(QStringLiteral("Password compression failed"));
    packed.resize(int(size));
    // Base64 keeps the value ASCII, so it passes through the file's code-page conversion
    // unchanged.
    return QString::fromLatin1(packed.toBase64());
}

QString DecodePassword(const QString& aPassword)
{
    if (aPassword.isEmpty())
        return QString();
    // Invalid base64 or an empty result gives an empty password instead of an error.
    const auto decoded = QByteArray::fromBase64Encoding(aPassword.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QString();
    const QByteArray& packed = decoded.decoded;

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return QString();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    QByteArray out;
    char buffer[4096];
    int rc = Z_OK;
    // Inflates in 4096-byte chunks until the stream ends or fails; Z_BUF_ERROR with no input left
    // means the data was cut short.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
        if (rc == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    // Anything but a complete stream, or an odd byte count that cannot be UTF-16, gives an empty
    // string.
    if (rc != Z_STREAM_END || out.size() % 2 != 0)
        return QString();
    QString text(out.size() / 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(uint8_t(out[2 * i]) | (uint8_t(out[2 * i + 1]) << 8)));
    return text;
}

bool IsValidFolderPath(const QString& aFolder)
{
    return IsValidFolder(aFolder);
}

bool IsDownloadFileNameMaskValid(const QString& aMask)
{
    // The platform separator takes the role the backslash has on Windows: "/"
    // is the folder separator, and the backslash itself is refused.
    static const char* const InvalidStrings[14] = {
        "\\", "..", ":", "*", "?", "\"", "<", ">", "|", " /", "/ ", "./", "/.", "=",
    };
    // The case-sensitive "%S" is mandatory, so "%A/%T" and "%A/%s" are refused.
    if (!aMask.contains(QStringLiteral("%S"), Qt::CaseSensitive))
        return false;
    // Any listed substring refuses the mask: "%A/ %S" fails on "/ " and "../%S" on "..".
    for (const char* invalid : InvalidStrings)
        if (aMask.contains(QLatin1String(invalid)))
            return false;
    return true;
}

TTagType GetTagType(const QString& aText, TTagTypes aAvailableTypes, TTagType aDefault)
{
    TTagType found = ttNone;
    // Finds the first name equal to aText ignoring case; no match leaves ttNone.
    for (int i = 0; i < TagTypeCount; ++i) {
        if (aText.compare(QLatin1String(TagTypeNames[i]), Qt::CaseInsensitive) == 0) {
            found = TTagType(i);
            break;
        }
    }
    // A second, case-sensitive comparison: text that differs from the found name only in case
    // falls back to aDefault, as does a type outside aAvailableTypes.
    if (aText == QLatin1String(TagTypeNames[found]) && TagTypeIn(found, aAvailableTypes))
        return found;
    return aDefault;
}
