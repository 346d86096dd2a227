#pragma once
// The workspace's part that stands between the shown PDF's unsaved ink and
// whatever would replace or drop it: it tells whether there is unsaved ink,
// asks "Save", "Don't Save" or "Cancel", saves when told to, and holds what
// waits for the answer: a tablet photo is read only from the import folder
// and removed only once it is shown; when it cannot be shown, or the answer
// keeps the shown PDF, it stays in the import folder and the status line says
// why and where. One question at a time: anything
// that would need another answer while one is open keeps what is shown.
// GUI thread only.

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "annotation/UnsavedInkQuestion.h"

class QFileDialog;
class QLabel;
class QWidget;

namespace veltrane::annotation {

class AnnotationPDFView;
class PdfInkDocument;

// A save panel for a PDF, proposing `proposed` (a path, or a bare name).
QFileDialog* pdfSavePanel(QWidget* parent, const QString& proposed);

class UnsavedInkGuard {
public:
    // Asks "Save", "Don't Save" or "Cancel" about the unsaved ink of the
    // document named `name`, over `window`.
    using Prompt = std::function<UnsavedInkAnswer(QWidget* window, const QString& name)>;
    // Where "Save" writes, proposing `proposed`; none when cancelled.
    using SavePathPrompt = std::function<std::optional<QString>(QWidget* window, const QString& proposed)>;

    // Whether a tablet photo may be read and then removed.
    using ImportCheck = std::function<bool(const std::filesystem::path&)>;

    // A tablet photo is refused above this many pixels, before decoding.
    static constexpr long long kMaxImportPixels = 100'000'000;

    // `shownFile` is the workspace's record of the file the shown PDF came
    // from (none for a tablet photo); it names the question and the save.
    // Without `importCheck` no tablet photo is ever read.
    UnsavedInkGuard(QWidget& window, AnnotationPDFView& view, QLabel& status,
                    const std::optional<std::filesystem::path>& shownFile, ImportCheck importCheck);

    // By default a message box and a save panel; tests answer them.
    void setPrompts(Prompt ask, SavePathPrompt choosePath);

    // Ink on the shown PDF that no save has written (a stroke in progress
    // counts once it ends).
    bool hasUnsavedInk() const;
    // Ends what is in progress; with unsaved ink asks, and saves when told
    // to. True when the shown document may go.
    bool mayDiscardInk();

    // The name the save panel proposes for the shown document.
    QString proposedSavePath() const;
    // Saves `document` to `file`, saying so (or why not) in the status line.
    bool save(const std::shared_ptr<PdfInkDocument>& document, const QString& file);

    // Shows `document` (one that opened) in place of the shown one once its
    // unsaved ink may go; false when the user kept the shown one.
    bool replaceDocument(std::shared_ptr<PdfInkDocument> document);
    // The same for the tablet photo `photo` as a one-page document; the file
    // is removed once shown and otherwise kept, the status line saying why.
    bool replaceWithPhoto(const std::filesystem::path& photo);

private:
    // Whether the shown document may go; `saveFailed` tells a save that was
    // chosen and failed (its reason is then in the status line).
    bool resolve(bool& saveFailed);
    void show(std::shared_ptr<PdfInkDocument> document);

    QWidget& window_;
    AnnotationPDFView& view_;
    QLabel& status_;
    const std::optional<std::filesystem::path>& shownFile_;
    ImportCheck importCheck_;
    Prompt ask_;
    SavePathPrompt choosePath_;
    bool asking_ = false;
};

}  // namespace veltrane::annotation
