import QtQuick
import Velmora.Screen
import Velmora.Shell

// "/business/<kind>": the quick-start guide is a public document; kinds without a page yet show
// the placeholder.
Item {
    id: businessPage
    objectName: "business-page"
    property var page: ({})
    property var params: ({})
    readonly property string kind: params.kind || ""

    Component.onCompleted: {
        var content = kind === "quickStart"
                ? ScreenRegistry.component("publicPage").createObject(businessPage,
                      { page: page, params: { name: "quickStart" } })
                : placeholder.createObject(businessPage, { page: page, params: params })
        if (content)
            content.anchors.fill = businessPage
    }

    Component {
        id: placeholder
        PlaceholderPage {}
    }
}
