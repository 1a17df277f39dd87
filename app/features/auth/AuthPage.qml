import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Auth

// The sign-in screen in its six modes: login, code, register, forgot, bind and change.
Item {
    id: authPage
    objectName: "auth-page"
    property var page: ({})
    property var params: ({})
    readonly property string mode: params && params.mode ? params.mode : "login"

    property bool consentTicked: false
    property bool signOutOthers: true
    property var errors: ({})

    readonly property bool loginMode: mode === "login" || mode === "code"
    readonly property bool changeMode: mode === "change"
    readonly property bool showsEmail: !changeMode
    readonly property bool showsPassword: changeMode || !loginMode || !auth.useCode
    readonly property bool showsCode: !changeMode && (!loginMode || auth.useCode)
    readonly property real scaled14: 14 * Math.max(1, Qt.application.font.pixelSize > 0
                                                   ? Qt.application.font.pixelSize / 14 : 1)

    readonly property var titles: ({
        "login": ["login", "loginHeroTitle", "loginHeroHint", "login"],
        "code": ["login", "loginHeroTitle", "loginHeroHint", "login"],
        "register": ["register", "registerHeroTitle", "registerHeroHint", "register"],
        "forgot": ["forgotPassword", "forgotHeroTitle", "forgotHeroHint", "resetPasswordAction"],
        "bind": ["bindAccount", "bindHeroTitle", "bindSubtitle", "bindAccount"],
        "change": ["changePassword", "changeHeroTitle", "changeHeroHint", "changePassword"]
    })
    readonly property var texts: titles[mode] || titles["login"]
    // Opened by a guest's purchase: say why, and go back to that purchase once bound.
    readonly property bool forPurchase: mode === "bind" && !!page && !!page.extra
                                        && page.extra.purpose === "purchase"

    AuthModel {
        id: auth
        mode: authPage.mode
        onModeChanged: authPage.hidePasswords()
        onRefused: function (key) { Orvik.showMessage(authPage, key, "error") }
        onCodeSent: Orvik.showMessage(authPage, "codeSent", "success")
    }

    function hidePasswords() {
        passwordField.revealed = false
        oldPasswordField.revealed = false
        confirmField.revealed = false
    }

    function chooseMethod(useCode) {
        auth.useCode = useCode
        passwordField.revealed = false
    }

    function validate() {
        var e = {}
        if (showsEmail && auth.emailError(emailField.text) !== "")
            e.email = auth.emailError(emailField.text)
        if (changeMode && auth.requiredError(oldPasswordField.text, false) !== "")
            e.oldPassword = "required"
        if (showsPassword && auth.passwordError(passwordField.text) !== "")
            e.password = "passwordLength"
        if (changeMode && auth.confirmError(passwordField.text, confirmField.text) !== "")
            e.confirm = "passwordMismatch"
        if (showsCode && auth.requiredError(codeField.text, true) !== "")
            e.code = "required"
        errors = e
        return Object.keys(e).length === 0
    }

    function submit() {
        if (!validate())
            return null
        var operation = auth.submit(emailField.text, passwordField.text, codeField.text,
                                    oldPasswordField.text, confirmField.text, signOutOthers,
                                    consentTicked)
        if (operation) {
            operation.then(function (result) {
                if (!authPage.visible)
                    return
                if (result.key !== "")
                    Orvik.showMessage(authPage, result.key, "success")
                if (authPage.forPurchase) {
                    if (!Navigator.pop())
                        Navigator.replace("/membership")
                } else if (result.value !== "") {
                    Navigator.replace(result.value)
                }
            })
        }
        return operation
    }

    function sendCode() {
        return auth.sendCode(emailField.text, consentTicked)
    }

    OrvikEntryBody {
            id: body
            anchors.fill: parent

            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    objectName: "back"
                    contentItem: OrvikIcon { name: "back" }
                    background: null
                    Accessible.name: qsTr("back")
                    onClicked: if (!Navigator.pop()) Navigator.replace("/welcome")
                }
                OrvikText {
                    objectName: "auth-title"
                    role: "heading"
                    text: qsTr(authPage.texts[0])
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                }
            }

            OrvikPageIntro {
                Layout.fillWidth: true
                title: authPage.texts[1]
                hint: authPage.texts[2]
            }
            OrvikText {
                objectName: "auth-bind-reason"
                visible: authPage.forPurchase
                text: qsTr("bindForPurchaseReason")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            OrvikPanel {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    Flow {
                        id: methods
                        visible: authPage.loginMode
                        Layout.fillWidth: true
                        spacing: 8
                        // Side by side only while both labels fit whole in half the row;
                        // otherwise one above the other, never cut short.
                        readonly property int pad: 14
                        readonly property real needed: Math.ceil(Math.max(passwordMetrics.advanceWidth,
                                                                          codeMetrics.advanceWidth))
                                                       + 2 * pad + 4
                        readonly property bool stacked: width < 2 * needed + spacing
                                                        || authPage.scaled14 > 20
                        readonly property font labelFont: Qt.font({ family: OrvikTheme.fontFamily,
                                                                    pixelSize: OrvikTheme.fontBody,
                                                                    weight: Font.DemiBold })
                        TextMetrics { id: passwordMetrics; font: methods.labelFont; text: qsTr("passwordLogin") }
                        TextMetrics { id: codeMetrics; font: methods.labelFont; text: qsTr("codeLogin") }
                        Repeater {
                            model: [false, true]
                            OrvikButton {
                                required property bool modelData
                                objectName: "auth-method-" + modelData
                                width: methods.stacked ? methods.width : Math.floor((methods.width - methods.spacing) / 2)
                                leftPadding: methods.pad
                                rightPadding: methods.pad
                                label: modelData ? "codeLogin" : "passwordLogin"
                                secondary: auth.useCode !== modelData
                                onClicked: authPage.chooseMethod(modelData)
                            }
                        }
                    }

                    AuthField {
                        id: emailField
                        objectName: "auth-email"
                        visible: authPage.showsEmail
                        Layout.fillWidth: true
                        labelKey: "email"
                        iconName: "inbox"
                        error: authPage.errors.email || ""
                        actionKey: Qt.EnterKeyNext
                        input.inputMethodHints: Qt.ImhEmailCharactersOnly
                    }
                    AuthField {
                        id: oldPasswordField
                        objectName: "auth-old-password"
                        visible: authPage.changeMode
                        Layout.fillWidth: true
                        labelKey: "oldPassword"
                        iconName: "shield"
                        secret: true
                        error: authPage.errors.oldPassword || ""
                        actionKey: Qt.EnterKeyNext
                    }
                    AuthField {
                        id: passwordField
                        objectName: "auth-password"
                        visible: authPage.showsPassword
                        Layout.fillWidth: true
                        labelKey: authPage.mode === "forgot" || authPage.changeMode ? "newPassword" : "password"
                        iconName: "shield"
                        secret: true
                        error: authPage.errors.password || ""
                        actionKey: authPage.showsCode || authPage.changeMode ? Qt.EnterKeyNext : Qt.EnterKeyDone
                        onAccepted: if (actionKey === Qt.EnterKeyDone) submitButton.run()
                    }
                    AuthField {
                        id: confirmField
                        objectName: "auth-confirm"
                        visible: authPage.changeMode
                        Layout.fillWidth: true
                        labelKey: "confirmPassword"
                        iconName: "shield"
                        secret: true
                        error: authPage.errors.confirm || ""
                        onAccepted: submitButton.run()
                    }

                    AuthCodeRow {
                        id: codeField
                        objectName: "auth-code"
                        visible: authPage.showsCode
                        Layout.fillWidth: true
                        error: authPage.errors.code || ""
                        sending: auth.sending
                        cooldown: auth.cooldown
                        onSendRequested: Orvik.perform(authPage, authPage.sendCode)
                        onAccepted: submitButton.run()
                    }

                    ColumnLayout {
                        visible: authPage.changeMode
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            OrvikText {
                                text: qsTr("logoutOtherDevices")
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                            }
                            OrvikSwitch {
                                objectName: "auth-logout-other-devices"
                                checked: authPage.signOutOthers
                                onToggled: authPage.signOutOthers = checked
                                Accessible.name: qsTr("logoutOtherDevices")
                            }
                        }
                        OrvikText {
                            role: "small"
                            text: qsTr("logoutOtherDevicesHint")
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                        }
                        OrvikText {
                            role: "small"
                            text: qsTr("passwordChangeSignInHint")
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                        }
                    }

                    ColumnLayout {
                        visible: !auth.consented
                        Layout.fillWidth: true
                        spacing: 2
                        OrvikCheckBox {
                            objectName: "auth-consent"
                            Layout.fillWidth: true
                            label: "consent"
                            checked: authPage.consentTicked
                            onToggled: authPage.consentTicked = checked
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 4
                            OrvikButton {
                                objectName: "terms"
                                flat: true
                                label: "terms"
                                onClicked: Navigator.push("/legal/terms")
                            }
                            OrvikButton {
                                objectName: "privacy"
                                flat: true
                                label: "privacy"
                                onClicked: Navigator.push("/legal/privacy")
                            }
                        }
                    }

                    BusyButton {
                        id: submitButton
                        objectName: "auth-submit"
                        Layout.fillWidth: true
                        label: authPage.texts[3]
                        operation: authPage.submit
                    }
                }
            }

            Flow {
                visible: authPage.loginMode
                Layout.fillWidth: true
                spacing: 8
                OrvikButton {
                    objectName: "auth-register-link"
                    flat: true
                    label: "register"
                    onClicked: Navigator.push("/auth/register")
                }
                OrvikButton {
                    objectName: "auth-forgot-link"
                    flat: true
                    label: "forgotPassword"
                    onClicked: Navigator.push("/auth/forgot")
                }
            }
        }
    }
