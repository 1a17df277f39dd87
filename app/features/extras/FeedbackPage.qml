import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// Feedback: a topic, the description (kept as the session's draft), and the send.
BusinessScaffold {
    id: feedbackPage
    objectName: "feedback-page"
    titleKey: "feedback"
    action: Component {
        BusinessIconButton {
            objectName: "feedback-history-button"
            iconName: "history"
            tip: "feedbackHistory"
            onClicked: Navigator.push("/business/feedbackHistory")
        }
    }
    intro: Component { BusinessHero { titleKey: "feedbackHeroTitle"; hintKey: "feedbackHeroHint" } }

    FeedbackModel { id: feedback }
    BusinessActionModel { id: sending; actionKey: "feedback" }

    readonly property bool busy: sending.phase === BusinessActionModel.Submitting
                                 || sending.phase === BusinessActionModel.Refreshing
    readonly property var types: [
        { "type": 1, "key": "bug" }, { "type": 2, "key": "billing" },
        { "type": 3, "key": "connectionIssue" }, { "type": 4, "key": "other" }
    ]
    property bool showRequired: false

    function submit() {
        if (contentField.text.trim() === "") {
            showRequired = true
            return Promise.resolve(false)
        }
        showRequired = false
        return Promise.resolve(feedback.submit(feedback.draftType, contentField.text)).then(function (result) {
            if (result && result.value === true && Navigator.location === "/business/feedback")
                Navigator.push("/business/feedbackHistory")
        })
    }

    OrvikSectionTitle { title: "feedbackType"; Layout.fillWidth: true }

    Flow {
        Layout.fillWidth: true
        spacing: 8
        Repeater {
            model: feedbackPage.types
            delegate: Button {
                id: chip
                required property var modelData
                objectName: "feedback-type-" + modelData.type
                readonly property bool selected: feedback.draftType === modelData.type
                enabled: !feedbackPage.busy
                checkable: true
                checked: selected
                implicitHeight: 36
                leftPadding: 14
                rightPadding: 14
                Accessible.name: qsTr(modelData.key)
                contentItem: OrvikText {
                    text: qsTr(chip.modelData.key)
                    role: "small"
                    wrapMode: Text.NoWrap
                    color: chip.selected ? OrvikTheme.textOnPrimary : OrvikTheme.text
                    font.weight: Font.DemiBold
                    verticalAlignment: Text.AlignVCenter
                    opacity: chip.enabled ? 1 : 0.5
                }
                background: Rectangle {
                    radius: height / 2
                    color: chip.selected ? OrvikTheme.primary : OrvikTheme.surface
                    border.color: chip.selected ? OrvikTheme.primary : OrvikTheme.outline
                }
                onClicked: feedback.setDraft(modelData.type, contentField.text)
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        OrvikText {
            text: qsTr("feedbackContent")
            role: "small"
            font.weight: Font.DemiBold
            Layout.fillWidth: true
        }
        TextArea {
            id: contentField
            objectName: "feedback-content"
            Layout.fillWidth: true
            readonly property real lineHeight: fontMetrics.height
            Layout.minimumHeight: lineHeight * 6 + topPadding + bottomPadding
            Layout.maximumHeight: lineHeight * 12 + topPadding + bottomPadding
            Layout.preferredHeight: Math.max(Layout.minimumHeight,
                                             Math.min(implicitHeight, Layout.maximumHeight))
            enabled: !feedbackPage.busy
            wrapMode: TextEdit.Wrap
            placeholderText: qsTr("feedbackContent")
            placeholderTextColor: OrvikTheme.textFaint
            color: OrvikTheme.text
            font.family: OrvikTheme.fontFamily
            font.pixelSize: OrvikTheme.fontBody
            Accessible.name: qsTr("feedbackContent")
            background: Rectangle {
                radius: OrvikTheme.radiusSmall
                color: OrvikTheme.surface
                border.color: feedbackPage.showRequired ? OrvikTheme.error
                            : contentField.activeFocus ? OrvikTheme.primary : OrvikTheme.outline
                border.width: contentField.activeFocus ? 2 : 1
            }
            FontMetrics { id: fontMetrics; font: contentField.font }
            Component.onCompleted: text = feedback.draftText
            onTextChanged: {
                // At most 2000 characters.
                if (text.length > 2000) {
                    var at = cursorPosition
                    text = text.substring(0, 2000)
                    cursorPosition = Math.min(at, 2000)
                    return
                }
                if (text !== feedback.draftText)
                    feedback.setDraft(feedback.draftType, text)
                if (text.trim() !== "")
                    feedbackPage.showRequired = false
            }
            Connections {
                target: feedback
                // The draft changed elsewhere (back to empty after a send): take it over.
                function onDraftChanged() {
                    if (contentField.text !== feedback.draftText)
                        contentField.text = feedback.draftText
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            OrvikText {
                objectName: "feedback-required"
                visible: feedbackPage.showRequired
                text: qsTr("required")
                color: OrvikTheme.error
                role: "small"
                Layout.fillWidth: true
            }
            Item { Layout.fillWidth: !feedbackPage.showRequired }
            OrvikText {
                objectName: "feedback-counter"
                text: contentField.text.length + " / 2000"
                role: "caption"
            }
        }
    }

    BusinessAction {
        buttonObjectName: "feedback-submit"
        actionKey: "feedback"
        labelKey: "submit"
        onPressed: function () { return feedbackPage.submit() }
    }
}
