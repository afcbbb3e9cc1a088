// The log view at the bottom of the main window: the newest messages first,
// with an icon for the type, the time, the source and the text. It is the
// log manager's one handler; messages from any thread are copied and handed
// to the main thread, and the grid takes them in at most every 100 ms.
#pragma once

#include "base/ui/AbstractFrame.h"
#include "log/LogManager.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QTimer>

#include <array>

class QTableView;

// The view's copy of a message.
struct TLogMessageRec {
    TLogMessageType MsgType = lmtInfo;
    QDateTime MsgTime;
    QString Source;
    QString Message;
};

// The grid's rows: what the last refresh took from the frame's list, so the
// rows never change between two refreshes.
class TLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn { TypeColumn, MomentColumn, SourceColumn, MessageColumn, ColumnCount };
    // The message type as a number (the icon's index) in the type column.
    static constexpr int MsgTypeRole = Qt::UserRole + 1;

    explicit TLogModel(QObject* aParent = nullptr);

    int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
    int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;

    // aMessages is the list as it is now: aAdded new messages on top of the
    // rows shown, whose oldest may have been dropped at the bottom.
    void Refresh(const QList<TLogMessageRec>& aMessages, int aAdded);

    // The four type icons: debug, info, warning, error.
    const std::array<QIcon, 4>& TypeImages() const { return FTypeImages; }

private:
    QList<TLogMessageRec> FRows;
    std::array<QIcon, 4> FTypeImages;
};

class TLogFrame : public TAbstractFrame {
    Q_OBJECT
public:
    // Registers the frame as the log manager's handler.
    explicit TLogFrame(QWidget* aParent = nullptr);
    // Removes the registration first, so no handler call and no queued
    // display call can reach the destroyed frame.
    ~TLogFrame() override;

    static constexpr int MaxMessages = 1000;

    // Any thread, under the log manager's handler lock: copies what the view
    // keeps and hands it to the main thread; never waits for it.
    void MessageHandler(const TMessageRec& aMessageRec);
    // Main thread: the message on top, the oldest beyond 1000 dropped, the
    // grid refreshed by the timer.
    void AddMessage(const TLogMessageRec& aMessage);

    // Newest first.
    const QList<TLogMessageRec>& Messages() const { return FMessages; }
    TLogModel* Model() const { return FModel; }

    QTableView* LogGrid;
    // 100 ms; started by the first message after a refresh.
    QTimer GridRefreshTimer;

private:
    void GridRefreshTimerTimer();

    QList<TLogMessageRec> FMessages;
    // Messages added since the grid's last refresh.
    int FAdded = 0;
    TLogModel* FModel;
};
