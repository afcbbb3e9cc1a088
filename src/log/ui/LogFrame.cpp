/*
 * Shows log messages in a grid, newest first. The log manager calls MessageHandler on any thread;
 * it copies each message that passes the level filter and adds it on the main thread, in place or
 * queued. AddMessage puts the message on top of FMessages, trims the list to MaxMessages, counts
 * it in FAdded and starts a 100 ms single-shot timer. When the timer fires, TLogModel::Refresh
 * copies the list into the model's rows, so a burst of messages costs one grid update.
 */
#include "log/ui/LogFrame.h"

#include "base/MainThread.h"
#include "base/ui/Icons.h"

#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

TLogModel::TLogModel(QObject* aParent) : QAbstractTableModel(aParent)
{
    // Our icons live in this static library: registered by hand.
    Q_INIT_RESOURCE(LogIcons);
    // Index 0..3 is the clamped message type, so this order must follow the type values; the debug
    // icon has no theme name and always comes from the bundled file.
    FTypeImages = {ThemedIcon(QString(), QStringLiteral(":/log/icons/debug.svg")),
                   ThemedIcon(QStringLiteral("dialog-information"), QStringLiteral(":/log/icons/info.svg")),
                   ThemedIcon(QStringLiteral("dialog-warning"), QStringLiteral(":/log/icons/warning.svg")),
                   ThemedIcon(QStringLiteral("dialog-error"), QStringLiteral(":/log/icons/error.svg"))};
}

int TLogModel::rowCount(const QModelIndex& aParent) const
{
    // A flat table: only the invisible root has rows.
    return aParent.isValid() ? 0 : int(FRows.size());
}

int TLogModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

QVariant TLogModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!aIndex.isValid() || aIndex.row() >= FRows.size())
        return {};
    const TLogMessageRec& rec = FRows[aIndex.row()];
    // Types outside 0..3 show as the nearest end, so they can index the four icons and
    // MessageTypeNames.
    const int type = std::clamp(int(rec.MsgType), 0, 3);
    switch (aIndex.column()) {
    case TypeColumn:
        if (aRole == Qt::DecorationRole)
            return FTypeImages[type];
        if (aRole == MsgTypeRole)
            return type;
        if (aRole == Qt::ToolTipRole || aRole == Qt::AccessibleTextRole)
            return QString::fromLatin1(MessageTypeNames[type]);
        return {};
    case MomentColumn:
        if (aRole == Qt::DisplayRole)
            return LogDateTimeToStr(rec.MsgTime);
        return {};
    case SourceColumn:
        if (aRole == Qt::DisplayRole || aRole == Qt::ToolTipRole)
            return rec.Source;
        return {};
    case MessageColumn:
        // The tool tip shows a message too long for its column.
        if (aRole == Qt::DisplayRole || aRole == Qt::ToolTipRole)
            return rec.Message;
        return {};
    default:
        return {};
    }
}

QVariant TLogModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    // The type column's header stays empty: it is narrow and shows only icons.
    if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole)
        return {};
    switch (aSection) {
    case MomentColumn:
        return QStringLiteral("Moment");
    case SourceColumn:
        return QStringLiteral("Source");
    case MessageColumn:
        return QStringLiteral("Message");
    default:
        return QString();
    }
}

// Example: 1000 rows shown, the list still 1000 long, 3 added: keep = min(1000, 997) = 997, so
// rows 997..999 are removed, then rows 0..2 are inserted and the whole list is copied in.
void TLogModel::Refresh(const QList<TLogMessageRec>& aMessages, int aAdded)
{
    // FAdded can exceed the list after a burst (1500 added, 1000 kept), so it is limited to the
    // list's length.
    const int added = std::min(aAdded, int(aMessages.size()));
    // The rows still in the list sit below the new ones.
    const int keep = std::min(int(FRows.size()), int(aMessages.size()) - added);
    if (keep < FRows.size()) {
        beginRemoveRows(QModelIndex(), keep, int(FRows.size()) - 1);
        FRows.resize(keep);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), 0, added - 1);
        // The removal and insertion only tell the view what changed; the rows become an exact copy
        // of the list.
        FRows = aMessages;
        endInsertRows();
    }
}

TLogFrame::TLogFrame(QWidget* aParent) : TAbstractFrame(aParent), FModel(new TLogModel(this))
{
    setObjectName(QStringLiteral("LogFrame"));
    LogGrid = new QTableView(this);
    LogGrid->setObjectName(QStringLiteral("LogGrid"));
    LogGrid->setAccessibleName(QStringLiteral("Log"));
    LogGrid->setModel(FModel);
    LogGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    LogGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    LogGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LogGrid->setShowGrid(true);
    // Tab leaves the grid at once (arrows walk the cells): it would
    // otherwise stop at every cell of every message.
    LogGrid->setTabKeyNavigation(false);
    LogGrid->setWordWrap(false);
    LogGrid->setIconSize(QSize(16, 16));
    LogGrid->verticalHeader()->hide();
    // Row height 18, or what the desktop's font needs.
    const int rowHeight = std::max(18, LogGrid->fontMetrics().height() + 4);
    LogGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    LogGrid->verticalHeader()->setDefaultSectionSize(rowHeight);
    QHeaderView* header = LogGrid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    LogGrid->setColumnWidth(TLogModel::TypeColumn, 25);
    // The moment column fits a whole date and time in the user's format.
    const QString sample = LogDateTimeToStr(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)));
    LogGrid->setColumnWidth(TLogModel::MomentColumn, std::max(70, LogGrid->fontMetrics().horizontalAdvance(sample) + 12));
    LogGrid->setColumnWidth(TLogModel::SourceColumn, 150);
    LogGrid->setColumnWidth(TLogModel::MessageColumn, 500);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(LogGrid);

    GridRefreshTimer.setInterval(100);
    GridRefreshTimer.setSingleShot(true);
    // The frame owns the timer, so its timeouts end with the frame.
    connect(&GridRefreshTimer, &QTimer::timeout, this, [this] { GridRefreshTimerTimer(); });

    // From here on, the handler can run on any thread.
    LogMngr::SetObjMessageHandler([this](const TMessageRec& aMessageRec) { MessageHandler(aMessageRec); });
}

TLogFrame::~TLogFrame()
{
    // Waits for a handler call under way; calls already queued go with the
    // frame, their context.
    LogMngr::SetObjMessageHandler(nullptr);
}

void TLogFrame::MessageHandler(const TMessageRec& aMessageRec)
{
    // Messages below the frame's level are never stored.
    if (aMessageRec.MsgType < LogMsgLevel)
        return;
    // The record is copied into values the frame owns, so the queued call does not depend on the
    // caller's record.
    TLogMessageRec rec{aMessageRec.MsgType, aMessageRec.MsgTime, aMessageRec.Source, aMessageRec.Message};
    if (IsMainThread())
        AddMessage(rec);
    else
        QueueMainThreadCall([this, rec] { AddMessage(rec); }, this);
}

void TLogFrame::AddMessage(const TLogMessageRec& aMessage)
{
    FMessages.prepend(aMessage);
    // The oldest messages are at the end of the list and are dropped from there.
    while (FMessages.size() > MaxMessages)
        FMessages.removeLast();
    ++FAdded;
    // A burst is shown by one refresh: a running timer keeps its schedule.
    if (!GridRefreshTimer.isActive())
        GridRefreshTimer.start();
}

void TLogFrame::GridRefreshTimerTimer()
{
    GridRefreshTimer.stop();
    const int added = FAdded;
    // FAdded is reset before the refresh; new messages then count toward the next one.
    FAdded = 0;
    // Turning updates off for the removal and insertion gives a single repaint.
    LogGrid->setUpdatesEnabled(false);
    FModel->Refresh(FMessages, added);
    LogGrid->setUpdatesEnabled(true);
}
