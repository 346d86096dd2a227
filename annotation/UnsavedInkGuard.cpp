#include "annotation/UnsavedInkGuard.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <system_error>
#include <utility>

#include "annotation/AnnotationPDFView.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/WorkspaceText.h"

namespace veltrane::annotation {

namespace {

UnsavedInkAnswer askInMessageBox(QWidget* window, const QString& name) {
    QMessageBox box(window);
    box.setIcon(QMessageBox::Warning);
    box.setText(workspaceText("Do you want to save the ink you added to %@?", name.toStdString()));
    box.setInformativeText(workspaceText("Your ink will be lost if you don't save it."));
    QPushButton* save = box.addButton(workspaceText("Save"), QMessageBox::AcceptRole);
    QPushButton* dontSave = box.addButton(workspaceText("Don't Save"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(workspaceText("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == save) return UnsavedInkAnswer::save;
    if (box.clickedButton() == dontSave) return UnsavedInkAnswer::dontSave;
    return UnsavedInkAnswer::cancel;
}

// A photo larger than this is not read at all: far beyond any camera's file
// for the pixel cap, and the whole file is held in memory while decoding.
constexpr qint64 kMaxImportBytes = 256LL * 1024 * 1024;

// The photo as a one-page document, or none with `reason` saying why.
std::shared_ptr<PdfInkDocument> openTabletPhoto(const std::filesystem::path& file, QString& reason) {
    QFile photo(QString::fromStdString(file.string()));
    if (!photo.open(QIODevice::ReadOnly)) {
        reason = workspaceText("The photo could not be read");
        return nullptr;
    }
    QByteArray bytes = photo.size() <= kMaxImportBytes ? photo.read(kMaxImportBytes + 1) : QByteArray();
    if (photo.size() > kMaxImportBytes || bytes.size() > kMaxImportBytes) {
        reason = workspaceText("The photo is larger than 256 MB");
        return nullptr;
    }
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        const QSize declared = QImageReader(&buffer).size();
        if (declared.isValid() &&
            static_cast<long long>(declared.width()) * declared.height() > UnsavedInkGuard::kMaxImportPixels) {
            reason = workspaceText("The photo has more than 100 megapixels");
            return nullptr;
        }
    }
    auto document = PdfInkDocument::fromImageBytes(std::move(bytes), UnsavedInkGuard::kMaxImportPixels);
    if (!document) reason = workspaceText("The file is not an image");
    return document;
}

std::optional<QString> chooseInSavePanel(QWidget* window, const QString& proposed) {
    std::unique_ptr<QFileDialog> panel(pdfSavePanel(window, proposed));
    if (panel->exec() != QDialog::Accepted || panel->selectedFiles().isEmpty()) return std::nullopt;
    return panel->selectedFiles().front();
}

}  // namespace

QFileDialog* pdfSavePanel(QWidget* parent, const QString& proposed) {
    auto* dialog = new QFileDialog(parent);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("PDF (*.pdf)"));
    dialog->setDefaultSuffix(QStringLiteral("pdf"));
    const QFileInfo file(proposed);
    if (file.isAbsolute()) dialog->setDirectory(file.absolutePath());
    dialog->selectFile(file.fileName());
    return dialog;
}

UnsavedInkGuard::UnsavedInkGuard(QWidget& window, AnnotationPDFView& view, QLabel& status,
                                 const std::optional<std::filesystem::path>& shownFile, ImportCheck importCheck)
    : window_(window),
      view_(view),
      status_(status),
      shownFile_(shownFile),
      importCheck_(std::move(importCheck)),
      ask_(askInMessageBox),
      choosePath_(chooseInSavePanel) {}

void UnsavedInkGuard::setPrompts(Prompt ask, SavePathPrompt choosePath) {
    ask_ = std::move(ask);
    choosePath_ = std::move(choosePath);
}

bool UnsavedInkGuard::hasUnsavedInk() const { return view_.document() && !view_.inkHistory().isClean(); }

bool UnsavedInkGuard::mayDiscardInk() {
    bool saveFailed = false;
    return resolve(saveFailed);
}

bool UnsavedInkGuard::resolve(bool& saveFailed) {
    saveFailed = false;
    // The question is modal, but the sender's lines still arrive under it.
    if (asking_) return false;
    view_.finishActiveInk(true);
    view_.finishErasure(true);
    const std::shared_ptr<PdfInkDocument> document = view_.document();
    const QString name = shownFile_ ? fileName(*shownFile_) : workspaceText("Tablet photo");
    // Cleared however the question ends, so a prompt that throws does not
    // refuse every later question.
    struct Asking {
        bool& flag;
        explicit Asking(bool& asking) : flag(asking) { flag = true; }
        ~Asking() { flag = false; }
    } asking{asking_};
    return resolveUnsavedInk(
        hasUnsavedInk(), [&] { return ask_(&window_, name); },
        [&] {
            const std::optional<QString> file = choosePath_(&window_, proposedSavePath());
            saveFailed = file && !save(document, *file);
            return file && !saveFailed;
        });
}

QString UnsavedInkGuard::proposedSavePath() const {
    if (!shownFile_) return QStringLiteral("Annotated.pdf");
    return QString::fromStdString(shownFile_->parent_path().string()) + QStringLiteral("/Annotated-") +
           fileName(*shownFile_);
}

bool UnsavedInkGuard::save(const std::shared_ptr<PdfInkDocument>& document, const QString& file) {
    QString detail;
    QString reason;
    if (!document->save(file, &detail, &reason)) {
        std::fprintf(stderr, "veltrane: could not save the PDF %s: %s\n", qPrintable(file), qPrintable(detail));
        fail(status_, workspaceText("Could not save the PDF") + QStringLiteral(": ") + reason);
        return false;
    }
    // The ink as it stands is written; a document replaced meanwhile keeps its own state.
    if (view_.document() == document) view_.inkHistory().setClean();
    status_.setText(workspaceText("Saved: %@", std::filesystem::path(file.toStdString()).filename().string()));
    return true;
}

bool UnsavedInkGuard::replaceDocument(std::shared_ptr<PdfInkDocument> document) {
    if (!mayDiscardInk()) return false;
    show(std::move(document));
    return true;
}

bool UnsavedInkGuard::replaceWithPhoto(const std::filesystem::path& photo) {
    // The photo is removed once shown, so only a regular file in the
    // application's own import folder is touched; anything else is left
    // where it is, unread.
    if (!importCheck_ || !importCheck_(photo)) {
        fail(status_, workspaceText("Could not import tablet photo"));
        return false;
    }
    // Until it is shown the photo is the user's: it stays where they can open
    // it, and the status line keeps why in view.
    const QString kept = workspaceText("Tablet photo kept at %@", photo.string());
    QString reason;
    std::shared_ptr<PdfInkDocument> document = openTabletPhoto(photo, reason);
    if (!document) {
        fail(status_, workspaceText("Could not import tablet photo") + QStringLiteral(": ") + reason +
                          QStringLiteral(" — ") + kept);
        return false;
    }
    bool saveFailed = false;
    if (!resolve(saveFailed)) {
        status_.setText(saveFailed ? status_.text() + QStringLiteral(" — ") + kept : kept);
        return false;
    }
    show(std::move(document));
    std::error_code error;
    if (!std::filesystem::remove(photo, error) && error)
        std::fprintf(stderr, "veltrane: could not remove the shown tablet photo %s: %s\n", photo.c_str(),
                     error.message().c_str());
    return true;
}

// A new document (a PDF or a tablet photo) from its first page, fitted.
void UnsavedInkGuard::show(std::shared_ptr<PdfInkDocument> document) {
    view_.setDocument(std::move(document));
    view_.resetInkHistory();
    view_.layout().goToPage(0);
    view_.layout().setAutoScales(true);
}

}  // namespace veltrane::annotation
