import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// The account's feedback with the support replies.
BusinessScaffold {
    id: historyPage
    objectName: "feedback-history-page"
    titleKey: "feedbackHistory"
    onRefresh: function () { return history.refresh() }
    intro: Component { BusinessHero { titleKey: "feedbackHistory"; hintKey: "feedbackHistoryHint" } }

    FeedbackHistoryModel { id: history }

    ActionStatus { actionKey: "feedback" }

    AsyncPanel {
        objectName: "feedback-list"
        Layout.fillWidth: true
        value: history.records
        onRetry: history.retry()
        content: Component {
            ColumnLayout {
                property var asyncData
                spacing: 12
                BusinessEmpty {
                    visible: !!asyncData && asyncData.count === 0
                    key: "noFeedback"
                }
                Repeater {
                    model: asyncData
                    delegate: BusinessSurface {
                        id: record
                        objectName: "feedback-record"
                        required property string typeKey
                        required property string message
                        required property string reply
                        required property bool replied
                        required property string createdAt
                        required property string repliedAt
                        Layout.fillWidth: true
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            BusinessStatus { key: record.typeKey; icon: "chat" }
                            BusinessStatus {
                                objectName: "feedback-reply-status"
                                key: record.replied ? "replied" : "awaitingReply"
                                positive: record.replied
                                icon: record.replied ? "check" : "clock"
                            }
                        }
                        SelectableText {
                            objectName: "feedback-record-content"
                            text: record.message
                        }
                        OrvikText {
                            text: qsTr("createdAt") + ": " + record.createdAt
                            role: "caption"
                            Layout.fillWidth: true
                        }
                        Rectangle {
                            visible: record.replied
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            color: OrvikTheme.hairline
                        }
                        OrvikText {
                            visible: record.replied
                            text: qsTr("reply")
                            role: "heading"
                            Layout.fillWidth: true
                        }
                        SelectableText {
                            visible: record.replied
                            text: record.reply
                        }
                        OrvikText {
                            visible: record.replied
                            text: qsTr("repliedAt") + ": " + record.repliedAt
                            role: "caption"
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }
}
