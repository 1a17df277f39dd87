import QtQuick
import Velmora.Ui

// Shows the questions of a screen's view model: confirmations through the kit's confirmation
// dialog, the membership prompt through MembershipAccessDialog, each answered back.
Item {
    id: host
    required property var questions
    required property Item page

    Connections {
        target: host.questions
        function onAsked(id, kind, title, text) {
            if (kind === "membership") {
                accessDialog.ask(id, text)
                return
            }
            Orvik.confirmAction(host.page, title, text).then(function (ok) {
                host.questions.answer(id, ok)
            })
        }
        function onWithdrawn(id) { accessDialog.dismiss(id) }
    }

    MembershipAccessDialog {
        id: accessDialog
        onAnswered: function (id, view) { host.questions.answer(id, view) }
    }
}
