// Helpers for the tests of store pages in the embedded browser: scripts run
// in the page, real mouse clicks on its elements, waits for its painting.
#pragma once

#include "common/TestUtils.h"

#include <QColor>
#include <QImage>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>

namespace testutil {

// Browser start-up is slow on a loaded 2-core machine.
constexpr int PageTimeoutMs = 60000;

// Runs aScript in the page and waits for its value.
inline QVariant RunScript(QWebEngineView* aView, const QString& aScript)
{
    // The answer may come after a timed-out wait: it must not reach this frame.
    struct TAnswer {
        QVariant Value;
        bool Done = false;
    };
    auto answer = std::make_shared<TAnswer>();
    aView->page()->runJavaScript(aScript, [answer](const QVariant& aValue) {
        answer->Value = aValue;
        answer->Done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return answer->Done; }, PageTimeoutMs)) << aScript.toStdString();
    return answer->Value;
}

// Clicks the first element matching aSelector with a real mouse click;
// false when the page has no such element.
inline bool ClickElement(QWebEngineView* aView, const QString& aSelector)
{
    const QVariant place =
        RunScript(aView, QStringLiteral("(function() { var e = document.querySelector('%1'); if (!e) return null;"
                                        " e.scrollIntoView(); var r = e.getBoundingClientRect();"
                                        " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                             .arg(aSelector));
    const QVariantList xy = place.toList();
    if (xy.size() != 2)
        return false;
    QWidget* target = aView->focusProxy() ? aView->focusProxy() : aView;
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble())));
    return true;
}

inline QString PageText(QWebEngineView* aView)
{
    return RunScript(aView, QStringLiteral("document.body ? document.body.innerText : ''")).toString();
}

// Waits until the browser paints the page at the view's full width: the
// store pages' header bar reaches the right edge.
inline bool WaitForPainted(QWebEngineView* aView)
{
    const QColor header(0x2b, 0x4a, 0x6f);
    return WaitFor(
        [&] {
            const QImage image = aView->grab().toImage();
            return image.width() > 10 && image.pixelColor(image.width() - 5, 5) == header;
        },
        PageTimeoutMs);
}

} // namespace testutil
