import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// The prize draw: the current cycle with the entry, the outcome, and the rewards page by page.
BusinessScaffold {
    id: lotteryPage
    objectName: "lottery-page"
    titleKey: "lottery"
    onRefresh: function () { return lottery.refresh() }

    LotteryModel { id: lottery }

    AsyncPanel {
        objectName: "lottery-loading"
        Layout.fillWidth: true
        visible: !lottery.hasInfo && lottery.error === ""
        value: ({ "loading": true })
    }

    BusinessSurface {
        objectName: "lottery-info"
        visible: lottery.hasInfo
        highlighted: true
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            OrvikHeadBadge { size: 40 }
            OrvikText {
                objectName: "lottery-activity"
                text: lottery.activityName !== "" ? lottery.activityName : qsTr("lottery")
                role: "heading"
                Layout.fillWidth: true
            }
        }
        BusinessStatus {
            objectName: "lottery-eligibility"
            key: lottery.canClaim === true ? "lotteryEligible"
               : lottery.canClaim === false ? "lotteryIneligible" : "eligibilityUnknown"
            positive: lottery.canClaim === true
        }
        Repeater {
            model: lottery.details
            delegate: OrvikText {
                required property var modelData
                text: qsTr(modelData.label) + " · " + modelData.value
                      + (modelData.minutes ? " " + qsTr("minutes") : "")
                role: "small"
                Layout.fillWidth: true
            }
        }
        OrvikButton {
            objectName: "lottery-claim"
            Layout.fillWidth: true
            label: lottery.submitting ? "lotterySubmitting" : "lotteryClaim"
            busy: lottery.submitting
            enabled: lottery.canEnter
            onClicked: Orvik.perform(lotteryPage, function () { return lottery.claim() })
        }
    }

    BusinessSurface {
        objectName: "lottery-outcome"
        visible: lottery.hasResult || lottery.uncertain || lottery.refreshFailed
        OrvikText {
            objectName: "lottery-result"
            visible: lottery.hasResult
            text: lottery.hasResult ? qsTr(lottery.won ? "lotteryWon" : "lotteryNotWon") : ""
            role: "heading"
            Layout.fillWidth: true
        }
        OrvikText {
            visible: lottery.hasResult && lottery.won && lottery.rewardMinutes >= 0
            text: qsTr("giftDuration") + " · " + lottery.rewardMinutes + " " + qsTr("minutes")
            Layout.fillWidth: true
        }
        OrvikText {
            objectName: "lottery-outcome-note"
            visible: lottery.uncertain || lottery.refreshFailed
            text: lottery.uncertain ? qsTr("operationUncertain")
                : lottery.refreshFailed ? qsTr("submittedRefreshFailed") : ""
            color: OrvikTheme.error
            role: "small"
            Layout.fillWidth: true
        }
        OrvikButton {
            objectName: "lotteryCheckResult"
            visible: lottery.uncertain || lottery.refreshFailed
            flat: true
            label: "lotteryCheckResult"
            enabled: !lottery.loading
            onClicked: lottery.refresh()
        }
    }

    AsyncPanel {
        objectName: "lottery-error"
        Layout.fillWidth: true
        visible: lottery.error !== "" && !lottery.uncertain && !lottery.refreshFailed
        value: ({ "loading": false, "error": { "key": lottery.error } })
        onRetry: lottery.refresh()
    }

    ProgressBar {
        objectName: "lottery-progress"
        visible: lottery.loading && lottery.hasInfo
        indeterminate: true
        Layout.fillWidth: true
    }

    OrvikSectionTitle { title: "lotteryRecords"; Layout.fillWidth: true; Layout.topMargin: 8 }

    OrvikText {
        objectName: "lotteryEmpty"
        visible: lottery.hasInfo && lottery.records.count === 0 && !lottery.loading && !lottery.loadingMore
        text: qsTr("lotteryEmpty")
        role: "small"
        Layout.fillWidth: true
    }

    Repeater {
        model: lottery.records
        delegate: BusinessSurface {
            id: record
            objectName: "lottery-record"
            required property string heading
            required property string activity
            required property var minutes
            required property string wonAt
            required property string cycleStart
            required property string cycleEnd
            Layout.fillWidth: true
            spacing: 4
            OrvikText {
                visible: record.heading !== ""
                text: record.heading
                role: "heading"
                Layout.fillWidth: true
            }
            OrvikText {
                visible: record.activity !== ""
                text: qsTr("lottery") + " · " + record.activity
                role: "small"
                Layout.fillWidth: true
            }
            OrvikText {
                visible: record.minutes >= 0
                text: qsTr("giftDuration") + " · " + record.minutes + " " + qsTr("minutes")
                color: OrvikTheme.primary
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            Repeater {
                model: [ { "label": "lotteryWonAt", "value": record.wonAt },
                         { "label": "lotteryCycleStart", "value": record.cycleStart },
                         { "label": "lotteryCycleEnd", "value": record.cycleEnd } ]
                delegate: OrvikText {
                    required property var modelData
                    visible: modelData.value !== ""
                    text: qsTr(modelData.label) + " · " + modelData.value
                    role: "caption"
                    Layout.fillWidth: true
                }
            }
        }
    }

    OrvikButton {
        objectName: "lottery-more"
        visible: lottery.hasMore
        Layout.fillWidth: true
        secondary: true
        label: lottery.loadingMore ? "loading" : "loadMore"
        busy: lottery.loadingMore
        enabled: !lottery.loadingMore && !lottery.loading
        onClicked: lottery.loadMore()
    }
}
