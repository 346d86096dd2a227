#pragma once
// The annotation window's controller: one window showing either the PDF ink
// view or the infinite whiteboard, a toolbar, a floating sidebar of drawing
// tools, the width and sidebar-help popovers, the remote zoom and pan the
// tablet sends, documents (PDFs opened and saved, tablet photos shown as a
// page) and the pen state reported back through `onStateChanged`. The window
// is hidden, never destroyed, when closed. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "annotation/AnnotationPenState.h"
#include "annotation/UnsavedInkQuestion.h"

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

class AnnotationPDFView;
class InfiniteWhiteboardView;
class InkCanvas;
class PdfInkDocument;

class AnnotationWorkspace : public QObject {
public:
    enum class Mode { whiteboard = 0, pdf = 1 };

    using StateCallback = std::function<void(const AnnotationPenState&)>;
    // Whether a file handed to importImage may be read and then deleted.
    using ImportCheck = std::function<bool(const std::filesystem::path&)>;

    // Wheel and key events of the tablet's synthesised gestures come from an
    // input device of this name; they are dropped while the window is the
    // pointer target, so zoom and pan arrive only through the remote calls.
    static constexpr const char* kGestureDeviceName = "Veltrane Tablet Gestures";
    // A tablet photo is refused above this many pixels, before decoding.
    static constexpr long long kMaxImportPixels = 100'000'000;
    static constexpr double kMinimumWidth = 0.5;
    static constexpr double kMaximumWidth = 12.0;

    // Asks "Save", "Don't Save" or "Cancel" about the unsaved ink of the
    // document named `name`, over `window`.
    using UnsavedInkPrompt = std::function<UnsavedInkAnswer(QWidget* window, const QString& name)>;
    // Where "Save" writes, proposing `proposed`; none when cancelled.
    using SavePathPrompt = std::function<std::optional<QString>(QWidget* window, const QString& proposed)>;

    // Without `importCheck` no tablet photo is ever imported.
    explicit AnnotationWorkspace(ImportCheck importCheck = {});
    ~AnnotationWorkspace() override;

    QWidget* window() const { return window_; }
    bool isWindowKey() const;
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
    void importImage(const std::filesystem::path& file);
    // Ink on the shown PDF that no save has written (a stroke in progress
    // counts once it ends).
    bool hasUnsavedInk() const;
    // Ends what is in progress; with unsaved ink asks, and saves when told
    // to. True when the document may go.
    bool mayDiscardInk();
    // The questions asked; by default a message box and a save panel.
    void setUnsavedInkPrompts(UnsavedInkPrompt ask, SavePathPrompt choosePath);

    // Pen state; out-of-range values are ignored without a report.
    void setInkEnabled(bool on);
    void setEraserEnabled(bool on);
    void setPenColor(int rgb);
    void setPenTool(int raw);
    void setPenWidth(double width);
    // What `onStateChanged` reports.
    AnnotationPenState penState() const { return pen_; }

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
    void showSidebarTutorial();
    void showWidthControl();
    void widthChanged();

    // The window is key, visible, exposed and the pointer is inside its frame.
    bool isPointerTarget() const;
    int selectedPenColor() const { return pen_.color; }
    std::optional<std::filesystem::path> currentDocument() const { return currentDocumentURL_; }
    AnnotationPDFView& pdfView() const { return *pdfView_; }
    InfiniteWhiteboardView& whiteboardView() const { return *whiteboardView_; }
    QSlider& widthSlider() const { return *widthSlider_; }
    QColorDialog* colorDialog() const { return colorDialog_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildInterface();
    QWidget* buildToolbar();
    QWidget* buildSidebar();
    void buildWidthPopover();
    void updateControls();
    void syncSidebarAppearance();
    void notifyStateChanged();
    void enforceAnnotationCursor();
    // The view the mode shows.
    InkCanvas& canvas() const;
    void colorChanged();
    // The name the save panel proposes for the shown document.
    QString proposedSavePath() const;
    // Saves `document` to `file`, saying so (or why not) in the status line.
    bool saveDocument(const std::shared_ptr<PdfInkDocument>& document, const QString& file);
    // Shows `document` (one that opened) in place of the shown one, once
    // its unsaved ink may go; false when the user kept the shown one.
    bool replaceDocument(std::shared_ptr<PdfInkDocument> document);

    ImportCheck importCheck_;
    QPointer<QWidget> window_;
    AnnotationPDFView* pdfView_ = nullptr;
    InfiniteWhiteboardView* whiteboardView_ = nullptr;
    std::array<InkCanvas*, 2> canvases_{};  // both views, as the pen reaches them
    QWidget* canvasArea_ = nullptr;
    QFrame* sidebar_ = nullptr;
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
    QPushButton* widthButton_ = nullptr;
    QPushButton* helpButton_ = nullptr;
    std::vector<QPushButton*> toolButtons_;
    std::vector<QWidget*> sidebarContentViews_;
    bool sidebarExpanded_ = true;
    AnnotationPenState pen_;  // both views draw with it
    std::optional<std::filesystem::path> currentDocumentURL_;
    QTimer* cursorGuardTimer_ = nullptr;
    bool cursorHidden_ = false;  // our hidden cursor is the application's override
    Mode mode_ = Mode::whiteboard;
    StateCallback onStateChanged_;
    UnsavedInkPrompt askUnsavedInk_;
    SavePathPrompt chooseSavePath_;
};

}  // namespace veltrane::annotation
