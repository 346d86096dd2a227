#pragma once
// The annotation window's controller: one window showing either the PDF ink
// view or the infinite whiteboard, a toolbar, a floating sidebar of drawing
// tools, the width and sidebar-help popovers, the remote zoom and pan the
// tablet sends, documents (PDFs opened and saved, tablet photos shown as a
// page; the shown PDF's unsaved ink is asked about by its `UnsavedInkGuard`)
// and the pen state reported back through `onStateChanged`. The window is
// hidden, never destroyed, when closed. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "annotation/AnnotationPenState.h"
#include "annotation/UnsavedInkGuard.h"

class QAbstractButton;
class QColorDialog;
class QFrame;
class QLabel;
class QPushButton;
class QScreen;
class QSlider;
class QTimer;
class QWidget;

namespace veltrane::annotation {

// Wheel and key events of the tablet's synthesised gestures come from an
// input device of this name; they are dropped while the window is the
// pointer target, so zoom and pan arrive only through the remote calls.
inline constexpr const char* kGestureDeviceName = "Veltrane Tablet Gestures";
// The pen widths the workspace accepts, in points.
inline constexpr double kMinimumPenWidth = 0.5;
inline constexpr double kMaximumPenWidth = 12.0;

class AnnotationPDFView;
class InfiniteWhiteboardView;
class InkCanvas;

class AnnotationWorkspace : public QObject {
public:
    enum class Mode { whiteboard = 0, pdf = 1 };

    using StateCallback = std::function<void(const AnnotationPenState&)>;
    // Whether a file handed to importImage may be read and then deleted.
    using ImportCheck = UnsavedInkGuard::ImportCheck;

    // Without `importCheck` no tablet photo is ever imported.
    explicit AnnotationWorkspace(ImportCheck importCheck = {});
    ~AnnotationWorkspace() override;

    QWidget* window() const { return window_; }
    // Fills `screen`'s available area (centred at its size when none), raises
    // and activates the window.
    void show(QScreen* screen);

    void setOnStateChanged(StateCallback callback) { onStateChanged_ = std::move(callback); }

    // Thousandths of a natural-log zoom step, at most ±0.2 a call.
    void applyRemoteZoom(int thousandths);
    void applyRemotePan(int dx, int dy);
    void setMode(Mode mode);
    Mode mode() const { return mode_; }

    // Documents. Opening another one, closing the window and quitting ask
    // before the shown PDF's unsaved ink goes (the whiteboard is never saved).
    void openPDF();
    void loadPDF(const std::filesystem::path& file);
    void savePDF();
    // A tablet photo's file is removed once the photo is shown, not before.
    void importImage(const std::filesystem::path& file);
    // The part that asks about unsaved ink (the application's Quit asks it).
    UnsavedInkGuard& unsavedInk() const { return *unsavedInk_; }

    // Pen state; out-of-range values are ignored without a report.
    void setInkEnabled(bool on);
    void setEraserEnabled(bool on);
    void setPenColor(int rgb);
    void setPenTool(int raw);
    void setPenWidth(double width);

    // The controls' actions.
    void newWhiteboard();
    void clearInk();
    void toggleSidebar();
    void selectWhiteboard();
    void selectPDF();
    void toggleInk();
    void toggleEraser();
    void previousPage();
    void nextPage();
    void undo();
    void redo();
    void zoomOut();
    void zoomIn();
    void fitPage();
    void actualSize();
    // The popovers show beside the control that asked for them.
    void showSidebarTutorial(QWidget* sender);
    void showWidthControl(QWidget* sender);
    void widthChanged();

    // The window is key, visible, exposed and the pointer is inside its frame.
    bool isPointerTarget() const;
    int selectedPenColor() const { return pen_.color; }
    std::optional<std::filesystem::path> currentDocumentURL() const { return currentDocumentURL_; }
    AnnotationPDFView& pdfView() const { return *pdfView_; }
    InfiniteWhiteboardView& whiteboardView() const { return *whiteboardView_; }
    QSlider& widthSlider() const { return *widthSlider_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildInterface();
    QWidget* buildToolbar();
    QWidget* buildSidebar();
    void updateControls();
    void syncSidebarAppearance();
    void notifyStateChanged();
    void enforceAnnotationCursor();
    // The view the mode shows.
    InkCanvas& canvas() const;
    void colorChanged();

    QPointer<QWidget> window_;
    AnnotationPDFView* pdfView_ = nullptr;
    InfiniteWhiteboardView* whiteboardView_ = nullptr;
    QFrame* sidebar_ = nullptr;  // floats over the canvases' left edge
    QPushButton* colorWell_ = nullptr;
    QColorDialog* colorDialog_ = nullptr;
    QSlider* widthSlider_ = nullptr;
    QLabel* widthLabel_ = nullptr;
    QFrame* widthPopover_ = nullptr;
    QFrame* sidebarTutorialPopover_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* boardModeButton_ = nullptr;
    QPushButton* pdfModeButton_ = nullptr;
    QPushButton* sidebarToggleButton_ = nullptr;
    QPushButton* inkButton_ = nullptr;
    QPushButton* eraserButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* previousButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* undoButton_ = nullptr;
    QPushButton* redoButton_ = nullptr;
    std::vector<QPushButton*> toolButtons_;
    std::vector<QWidget*> sidebarContentViews_;
    bool sidebarExpanded_ = true;
    AnnotationPenState pen_;  // both views draw with it
    std::optional<std::filesystem::path> currentDocumentURL_;
    QTimer* cursorGuardTimer_ = nullptr;
    Mode mode_ = Mode::whiteboard;
    StateCallback onStateChanged_;
    std::unique_ptr<UnsavedInkGuard> unsavedInk_;
};

}  // namespace veltrane::annotation
