import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// Check-in and rewards: the prize draw, the daily check-in and the membership benefit.
BusinessScaffold {
    id: welfarePage
    objectName: "welfare-page"
    titleKey: "welfare"
    onRefresh: function () { return welfare.refresh() }
    intro: Component { BusinessHero { titleKey: "orvikPerks"; hintKey: "welfareHeroHint" } }

    WelfareModel { id: welfare }
    BusinessActionModel { id: checkInAction; actionKey: "checkIn" }
    BusinessActionModel { id: claimAction; actionKey: "welfare" }

    readonly property var checkInStatus: welfare.checkIn.data
    readonly property var benefit: welfare.welfare.data

    BusinessSurface {
        objectName: "lottery-tile"
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("lottery")
        tappable: true
        onTapped: Navigator.push("/business/lottery")
        RowLayout {
            Layout.fillWidth: true
            BusinessCardHeading { text: "lottery"; icon: "gift" }
            OrvikIcon { name: "forward"; size: 18; color: OrvikTheme.textMuted }
        }
    }

    BusinessSurface {
        objectName: "checkin-card"
        visible: welfarePage.checkInStatus === undefined || welfarePage.checkInStatus === null
                 || welfarePage.checkInStatus.enabled === true
        BusinessCardHeading { text: "checkIn"; icon: "badge" }
        OrvikText {
            text: qsTr("checkInHint")
            role: "small"
            Layout.fillWidth: true
        }
        BusinessAction {
            readonly property bool closed: !!welfarePage.checkInStatus
                                           && welfarePage.checkInStatus.canCheckIn === false
            buttonObjectName: "checkIn"
            actionKey: "checkIn"
            labelKey: closed ? "alreadyCheckedIn" : "checkIn"
            allowed: !closed
            successText: checkInAction.resultMessage
            onPressed: function () { return welfare.runCheckIn() }
        }
    }

    AsyncPanel {
        Layout.fillWidth: true
        value: welfare.welfare
        onRetry: welfare.retryWelfare()
        content: Component {
            BusinessSurface {
                id: benefitCard
                objectName: "benefit-card"
                property var asyncData
                readonly property var canClaim: asyncData ? asyncData.canClaim : undefined
                BusinessCardHeading { text: "memberBenefit"; icon: "gift" }
                ColumnLayout {
                    visible: !!benefitCard.asyncData && benefitCard.asyncData.minutes >= 0
                    spacing: 2
                    OrvikText { text: qsTr("giftDuration"); role: "small" }
                    OrvikText {
                        objectName: "benefit-minutes"
                        text: benefitCard.asyncData ? benefitCard.asyncData.minutes + " " + qsTr("minutes") : ""
                        role: "hero"
                        color: OrvikTheme.primary
                    }
                }
                BusinessStatus {
                    objectName: "benefit-status"
                    key: benefitCard.canClaim === true ? "trialAvailable"
                       : benefitCard.canClaim === false ? "trialUnavailable" : "eligibilityUnknown"
                    positive: benefitCard.canClaim === true
                }
                BusinessAction {
                    buttonObjectName: "claim"
                    actionKey: "welfare"
                    labelKey: "claim"
                    allowed: benefitCard.canClaim === true
                    onPressed: function () { return welfare.claim() }
                }
            }
        }
    }

    BusinessSurface {
        id: claimedCard
        objectName: "claimed-card"
        readonly property var result: claimAction.welfareResult
        visible: result.claimed === true
        highlighted: true
        OrvikText { text: qsTr("claimed"); role: "heading"; Layout.fillWidth: true }
        OrvikText {
            visible: claimedCard.result.minutes !== undefined && claimedCard.result.minutes >= 0
            text: qsTr("giftDuration") + ": " + claimedCard.result.minutes + " " + qsTr("minutes")
            Layout.fillWidth: true
        }
        OrvikText {
            visible: claimedCard.result.expireAt !== undefined && claimedCard.result.expireAt !== ""
            text: qsTr("expires") + ": " + claimedCard.result.expireAt
            Layout.fillWidth: true
        }
    }
}
