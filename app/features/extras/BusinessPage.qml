import QtQuick
import Velmora.Screen
import Velmora.Extras

// "/business/<kind>": the page of that kind; the quick-start guide is the public document of
// that name; a kind without a page shows that the action is unavailable. An announcement opened
// from the list arrives as "notices" with the announcement in the page's extra values.
Item {
    id: businessPage
    objectName: "business-page"
    property var page: ({})
    property var params: ({})
    readonly property string kind: params.kind || ""
    readonly property var extra: page && page.extra ? page.extra : ({})

    readonly property var pages: ({
        "orders": ordersPage, "invite": invitePage, "welfare": welfarePage,
        "lottery": lotteryPage, "devices": devicesPage, "notices": noticesPage,
        "feedback": feedbackPage, "feedbackHistory": feedbackHistoryPage, "support": supportPage
    })

    Component.onCompleted: {
        var content = null
        if (kind === "quickStart") {
            var doc = ScreenRegistry.component("publicPage")
            if (doc)
                content = doc.createObject(businessPage, { page: page, params: { name: "quickStart" } })
        } else if (kind === "notices" && extra.bulletin) {
            content = bulletinPage.createObject(businessPage, { bulletin: extra.bulletin })
        } else {
            var chosen = pages.hasOwnProperty(kind) ? pages[kind] : unsupportedPage
            content = chosen.createObject(businessPage)
        }
        if (content)
            content.anchors.fill = businessPage
    }

    Component { id: ordersPage; OrdersPage {} }
    Component { id: invitePage; InviteActivityPage {} }
    Component { id: welfarePage; WelfarePage {} }
    Component { id: lotteryPage; LotteryPage {} }
    Component { id: devicesPage; DevicesPage {} }
    Component { id: noticesPage; NoticesPage {} }
    Component { id: bulletinPage; BulletinDetailPage {} }
    Component { id: feedbackPage; FeedbackPage {} }
    Component { id: feedbackHistoryPage; FeedbackHistoryPage {} }
    Component { id: supportPage; SupportPage {} }
    Component { id: unsupportedPage; UnsupportedPage {} }
}
