import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// A drop-down in the theme. Its list is a popup, and popups do not follow palette changes, so
// the field, the list and its rows take their colours from the theme one by one.
ComboBox {
    id: control

    readonly property int rowHeight: 44

    palette.button: Theme.colors.fieldFill
    palette.buttonText: Theme.colors.titleText
    palette.text: Theme.colors.titleText
    palette.window: Theme.colors.cardColor
    palette.base: Theme.colors.cardColor
    palette.dark: Theme.colors.bodySmallText
    palette.highlight: Theme.colors.primary
    palette.highlightedText: Theme.colors.filledButtonText

    background: Rectangle {
        implicitWidth: 140
        implicitHeight: control.rowHeight
        radius: 8
        color: Theme.colors.fieldFill
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.colors.fieldFocusedBorder : Theme.colors.fieldBorder
    }
    contentItem: Text {
        leftPadding: 12
        rightPadding: control.indicator.width + control.spacing
        text: control.displayText
        font.pixelSize: 15
        color: Theme.colors.titleText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    delegate: ItemDelegate {
        id: row
        required property int index
        required property string modelData
        objectName: "comboRow" + index
        width: ListView.view ? ListView.view.width : implicitWidth
        height: control.rowHeight
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: row.modelData
            font.pixelSize: 15
            font.weight: control.currentIndex === row.index ? Font.Bold : Font.Normal
            color: row.highlighted ? Theme.colors.filledButtonText : Theme.colors.titleText
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: row.highlighted ? Theme.colors.primary : Theme.colors.cardColor
        }
    }
    popup: Popup {
        objectName: "comboList"
        y: control.height
        width: control.width
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        padding: 1
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: Theme.colors.cardColor
            border.color: Theme.colors.fieldBorder
        }
    }
}
