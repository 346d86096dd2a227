#pragma once
// The keys both drawing surfaces take: Ctrl stands for the Command key.

#include <QKeyEvent>

#include <optional>

namespace veltrane::annotation {

enum class InkKeyCommand { undo, redo, zoomIn, zoomOut, resetZoom };

// None for any other key, or a listed key with other modifiers (those go on
// to the base widget). The keypad modifier is ignored.
inline std::optional<InkKeyCommand> inkKeyCommand(const QKeyEvent& event) {
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    const bool command = modifiers == Qt::ControlModifier;
    const bool commandShift = modifiers == (Qt::ControlModifier | Qt::ShiftModifier);
    switch (event.key()) {
        case Qt::Key_Z:
            if (command) return InkKeyCommand::undo;
            if (commandShift) return InkKeyCommand::redo;
            return std::nullopt;
        case Qt::Key_Equal: return command ? std::optional(InkKeyCommand::zoomIn) : std::nullopt;
        case Qt::Key_Minus: return command ? std::optional(InkKeyCommand::zoomOut) : std::nullopt;
        case Qt::Key_0: return command ? std::optional(InkKeyCommand::resetZoom) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace veltrane::annotation
