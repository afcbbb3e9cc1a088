/*
 * Parses the sorvelinx-sync command line into TSyncOptions, stopping at the first bad argument
 * with its message in aError. Each recognized name sets one field, so a repeated option keeps its
 * last value. SyncUsage returns the help text printed for --help or a usage error.
 */
#include "app/sync/SyncOptions.h"

bool ParseSyncOptions(const QStringList& aArgs, TSyncOptions& aOptions, QString& aError)
{
    // Defaults are restored first, so nothing from an earlier call survives. On a false return,
    // the fields parsed before the error stay set.
    aOptions = TSyncOptions();
    for (int i = 0; i < aArgs.size(); ++i) {
        QString arg = aArgs[i];
        QString value;
        bool hasValue = false;
        // "--name=value" and "--name value" both work.
        const int eq = arg.indexOf(QLatin1Char('='));
        // Only "--" arguments are split, at the first '=': "--login=a=b" gives the name "--login"
        // and the value "a=b". "-h=x" is not split and so is an unknown argument.
        if (arg.startsWith(QStringLiteral("--")) && eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            hasValue = true;
        }
        // Without an inline value, the next argument is consumed and i advanced past it. So
        // "--login --debug" takes "--debug" as the login name.
        auto takeValue = [&](QString& aOut) {
            if (!hasValue) {
                if (i + 1 >= aArgs.size()) {
                    aError = QStringLiteral("%1 needs a value").arg(arg);
                    return false;
                }
                value = aArgs[++i];
            }
            aOut = value;
            return true;
        };
        // Flags refuse an inline value: "--debug=1" fails.
        auto noValue = [&]() {
            if (hasValue) {
                aError = QStringLiteral("%1 takes no value").arg(arg);
                return false;
            }
            return true;
        };

        QString text;
        if (arg == QLatin1String("--login")) {
            if (!takeValue(text))
                return false;
            aOptions.Login = text;
        } else if (arg == QLatin1String("--password")) {
            if (!takeValue(text))
                return false;
            aOptions.Password = text;
        } else if (arg == QLatin1String("--host")) {
            if (!takeValue(text))
                return false;
            // The host is stored trimmed; an all-blank value is rejected.
            if (text.trimmed().isEmpty()) {
                aError = QStringLiteral("--host needs a host name");
                return false;
            }
            aOptions.Host = text.trimmed();
        } else if (arg == QLatin1String("--port")) {
            if (!takeValue(text))
                return false;
            bool ok = false;
            // Both 0 and 70000 are rejected, so the uint16_t cast below never truncates.
            const uint port = text.toUInt(&ok);
            if (!ok || port == 0 || port > 65535) {
                aError = QStringLiteral("--port needs a number from 1 to 65535, not \"%1\"").arg(text);
                return false;
            }
            aOptions.Port = uint16_t(port);
        } else if (arg == QLatin1String("--download-folder")) {
            if (!takeValue(text))
                return false;
            // The folder is not trimmed; only a value with no characters at all, as in
            // "--download-folder=", is rejected.
            if (text.isEmpty()) {
                aError = QStringLiteral("--download-folder needs a folder");
                return false;
            }
            aOptions.DownloadFolder = text;
        } else if (arg == QLatin1String("--debug")) {
            if (!noValue())
                return false;
            aOptions.Debug = true;
        } else if (arg == QLatin1String("--no-progress")) {
            if (!noValue())
                return false;
            aOptions.NoProgress = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // An inline value after --help is ignored, and parsing continues, so a later bad
            // argument still fails.
            aOptions.Help = true;
        } else {
            // The message quotes the whole original argument, including any "=value" part.
            aError = QStringLiteral("unknown argument \"%1\"").arg(aArgs[i]);
            return false;
        }
    }
    // An empty list succeeds and leaves the defaults.
    return true;
}

QString SyncUsage()
{
    return QStringLiteral(
        "Usage: sorvelinx-sync [--login NAME] [--password TEXT] [--host HOST] [--port N]\n"
        "                      [--download-folder DIR] [--debug] [--no-progress] [--help]\n"
        "\n"
        "Signs in to the store, brings the catalog up to date, and downloads every\n"
        "bought file that is queued, then exits.\n"
        "\n"
        "  --login NAME            the account (default: the stored credentials)\n"
        "  --password TEXT         its password (default: the stored credentials)\n"
        "  --host HOST, --port N   the store server, for this run only\n"
        "  --download-folder DIR   where finished files go, for this run only\n"
        "  --debug                 write debug messages to the log\n"
        "  --no-progress           print no progress\n"
        "\n"
        "Exit codes: 0 every queued file finished, 1 some file failed, 2 sign-in failed,\n"
        "3 catalog update failed, 5 basket refresh failed, 64 usage error, 130 interrupted.\n");
}
