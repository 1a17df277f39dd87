import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// Support: the online chat, feedback, and the service's contact details.
BusinessScaffold {
    id: supportPage
    objectName: "support-page"
    titleKey: "support"
    onRefresh: function () { return support.refresh() }
    intro: Component { BusinessHero { titleKey: "supportHeroTitle"; hintKey: "supportHeroHint" } }

    SupportModel { id: support }

    function contacted(text) {
        support.copy(text)
        Orvik.showMessage(supportPage, "copied", "success")
    }

    BusyButton {
        objectName: "support-chat"
        Layout.fillWidth: true
        label: "support"
        iconName: "chat"
        operation: function () {
            return Promise.resolve(support.supportLink()).then(function (result) {
                Navigator.push("/activity", { "url": result.value, "title": "support",
                                              "bridge": false, "customerService": true })
            })
        }
    }

    BusinessSurface {
        objectName: "support-feedback"
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("feedback")
        tappable: true
        onTapped: Navigator.push("/business/feedback")
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                BusinessCardHeading { text: "feedback"; icon: "document" }
                OrvikText {
                    text: qsTr("supportFeedbackHint")
                    role: "small"
                    Layout.fillWidth: true
                }
            }
            OrvikIcon { name: "forward"; size: 18; color: OrvikTheme.textMuted }
        }
    }

    OrvikSectionTitle { title: "supportContacts"; Layout.fillWidth: true; Layout.topMargin: 8 }

    AsyncPanel {
        objectName: "support-contacts"
        Layout.fillWidth: true
        value: support.contacts
        onRetry: support.retry()
        content: Component {
            ColumnLayout {
                id: contactList
                property var asyncData
                readonly property var rows: asyncData ? [
                    { "key": "customerEmail", "icon": "mail", "value": asyncData.customerEmail },
                    { "key": "companyEmail", "icon": "mail", "value": asyncData.companyEmail },
                    { "key": "officialWebsite", "icon": "globe", "value": asyncData.officialWebsite }
                ].filter(function (r) { return r.value !== "" }) : []
                spacing: 12
                OrvikText {
                    objectName: "noContacts"
                    visible: contactList.rows.length === 0
                    text: qsTr("noContacts")
                    role: "small"
                    Layout.fillWidth: true
                }
                Repeater {
                    model: contactList.rows
                    delegate: BusinessSurface {
                        id: contact
                        required property var modelData
                        objectName: "contact-" + modelData.key
                        Layout.fillWidth: true
                        BusinessCardHeading { text: contact.modelData.key; icon: contact.modelData.icon }
                        RowLayout {
                            Layout.fillWidth: true
                            SelectableText {
                                objectName: "contact-value"
                                text: contact.modelData.value
                                wrapMode: TextEdit.WrapAnywhere
                            }
                            BusinessIconButton {
                                objectName: "contact-copy"
                                iconName: "copy"
                                tip: "copy"
                                onClicked: supportPage.contacted(contact.modelData.value)
                            }
                        }
                        OrvikButton {
                            objectName: "openWebsite"
                            visible: contact.modelData.key === "officialWebsite"
                            secondary: true
                            label: "openWebsite"
                            iconName: "open-external"
                            onClicked: {
                                if (!support.openWebsite(contact.modelData.value))
                                    Orvik.showMessage(supportPage, "cannotOpenLink", "error")
                            }
                        }
                    }
                }
            }
        }
    }
}
