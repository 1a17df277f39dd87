import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// The invitation activity: the activity page with the invitation link, once the service's
// origin is known; its loading or failure until then.
Item {
    id: invitePage
    objectName: "invite-page"

    InviteModel { id: invite }

    readonly property bool ready: invite.url !== ""
    property var activity: null

    function showActivity() {
        if (activity) {
            activity.destroy()
            activity = null
        }
        if (!ready)
            return
        var page = ScreenRegistry.component("activity")
        if (!page)
            return
        activity = page.createObject(invitePage, {
            url: invite.url, title: "invite", bridge: true, allowInvitePages: true,
            onRetry: function () { invite.retry() }
        })
        if (activity)
            activity.anchors.fill = invitePage
    }
    onReadyChanged: showActivity()
    Component.onCompleted: showActivity()

    ColumnLayout {
        anchors.fill: parent
        visible: !invitePage.ready
        spacing: 0
        OrvikTitleBar {
            Layout.fillWidth: true
            title: "invite"
            onBack: Navigator.pop()
        }
        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            centerVertically: true
            minimumContentHeight: height - 2 * padding
            AsyncPanel {
                objectName: "invite-state"
                Layout.fillWidth: true
                // A link that could not be built shows as the failure of the origin.
                value: invite.linkError.key !== undefined
                       ? { "loading": false, "error": invite.linkError } : invite.origin
                onRetry: invite.retry()
            }
        }
    }
}
