// The annotation workspace window in process on an Xvfb display of the
// test's own (the xcb platform, so activation, exposure and the pointer are
// the X server's): its controls, documents and tablet photos, the remote zoom
// and pan, the pen-state setters, and the application's bridge to it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QColorDialog>
#include <QCursor>
#include <QFileDialog>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "annotation/AnnotationPDFView.h"
#include "annotation/AnnotationWorkspace.h"
#include "annotation/HiddenInkCursor.h"
#include "annotation/InkCanvas.h"
#include "annotation/InfiniteWhiteboardView.h"
#include "l10n/Localizer.h"
#include "app/system/AnnotationBridge.h"
#include "app/veltrane/AnnotationHost.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainWindow.h"
#include "platform/display/ScreenOutputs.h"
#include "tests/annotation/PdfFixtures.h"
#include "tests/annotation/PointerEvents.h"
#include "tests/annotation/QpdfJson.h"
#include "tests/support/LoopbackHTTP.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/DiskFaults.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XvfbServer.h"

using veltrane::annotation::AnnotationWorkspace;
using Mode = veltrane::annotation::AnnotationWorkspace::Mode;
namespace fs = std::filesystem;

namespace {

// Shared by every test in the binary: before any test it starts a private Xvfb display and builds
// the one QApplication that all of them use, and after the last test it takes both down. Every
// per-user directory points at a temporary folder of this run, so settings, import folders and
// runtime sockets written by the application never touch the caller's.
class XvfbApplication : public ::testing::Environment {
public:
    // Every variable is set before the QApplication is constructed, because the xcb platform
    // plugin and the XDG directory lookups read them when the application starts. Setting them
    // after construction would leave the platform and paths already chosen.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("VELTRANE_RESOURCES", VELTRANE_SHIPPED_RESOURCES, 1);
        ::setenv("VELTRANE_FAKE_ADAPTERS", "1", 1);
        ::setenv("VELTRANE_DECK_LOOPBACK_ONLY", "1", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        // No session bus: one autolaunched on our X display would outlive the
        // test, and dconf's connection to it closing with the display ends
        // the process with SIGTERM. Desktop preferences come from memory.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // These are cleared so that the caller's language or scale factor cannot change the
        // English strings and exact pixel geometry the tests compare, such as "100%" or a window
        // equal to the screen's available geometry.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "QT_SCALE_FACTOR"}) ::unsetenv(name);
        // Filled by the display start with the reason it failed, and printed by the assertion
        // below.
        std::string error;
        // At 1400 × 1000 the shrunken window of `shrinkWindow` (1100 × 760 at 280, 200) ends at x
        // = 1380 and y = 960. That leaves `kOutside` (20, 20) on the screen but off the window's
        // frame.
        display_ = veltrane::testing::XvfbDisplay::start(1400, 1000, error);
        // An assertion in a void function only returns, so when the server does not start, no
        // QApplication is built and the tests that follow fail on their own.
        ASSERT_TRUE(display_) << error;
        // Built only after the display is up, so the xcb plugin connects to this server rather
        // than any display the caller has.
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // Several tests close or hide the workspace window. Without this, the last visible window
        // closing would ask the application to quit in the middle of the run.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // The application goes first, so its connection to the X server is closed before the server it
    // talks to is stopped.
    void TearDown() override {
        // Destroys every widget still alive and closes the xcb connection.
        application_.reset();
        // Stops the Xvfb server once no client of this process still uses it.
        display_.reset();
    }

private:
    // Each temporary folder lives as long as the environment, so the paths exported in SetUp stay
    // valid for the whole run.
    veltrane::testing::TempDirectory config_;
    veltrane::testing::TempDirectory data_;
    veltrane::testing::TempDirectory runtime_;
    // Null until SetUp starts the server; reset in TearDown after the application.
    std::unique_ptr<veltrane::testing::XvfbDisplay> display_;
    // QApplication keeps references to its argc and argv for its whole life, so both live here as
    // members rather than as locals of SetUp.
    int argc_ = 1;
    // A writable array because argv entries are `char*`; the name is what the application sees as
    // its program name.
    char name_[32] = "test_annotation_workspace";
    // Null-terminated as a C argv is expected to be.
    char* argv_[2] = {name_, nullptr};
    // Declared last, so even without TearDown the member destruction order would drop the
    // application before the display and the folders.
    std::unique_ptr<QApplication> application_;
};

// Registered during static initialisation; gtest takes ownership of the environment and runs its
// SetUp before the first test. The pointer is kept only so the call happens, hence
// `[[maybe_unused]]`.
[[maybe_unused]] ::testing::Environment* const xvfbApplication =
    ::testing::AddGlobalTestEnvironment(new XvfbApplication);

// Polls with a 30-second limit. `qWaitFor` processes events between checks, so replies from the X
// server (activation, exposure, pointer moves) arrive while it waits. It returns false on timeout
// rather than failing the test itself.
bool eventually(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 30000); }

// Matches either the accessible name or the visible text, since icon-only controls are named only
// accessibly. The first match in `findChildren` order wins, and null comes back when nothing
// matches.
QAbstractButton* findButton(QWidget* root, const QString& name) {
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->accessibleName() == name || button->text() == name) return button;
    return nullptr;
}

// `isVisibleTo(root)` judges visibility within the window's own hierarchy, so a label inside a
// hidden sidebar or panel does not count even though it exists. The text must match exactly.
bool showsLabel(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(root)) return true;
    return false;
}

// Text only, with no visibility check, for labels that may sit in a part of the window not shown
// at that moment.
bool hasLabel(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text() == text) return true;
    return false;
}

// The window-modal file panel the workspace opened, once it shows.
QFileDialog* filePanel(QWidget* window) {
    // The last visible dialog found wins. If none shows within the timeout, the discarded result
    // of `eventually` leaves this null, and callers assert on that.
    QFileDialog* shown = nullptr;
    (void)eventually([&] {
        for (auto* dialog : window->findChildren<QFileDialog*>())
            if (dialog->isVisible()) shown = dialog;
        return shown != nullptr;
    });
    return shown;
}

// The panel's OK, as its button gives it (QFileDialog's own is protected).
void accept(QFileDialog* panel) { static_cast<QDialog*>(panel)->accept(); }

// Ten default test pages, enough for Next, Previous and the page labels ("Page 3 of 10") to have
// room to move.
std::string tenPagePdf() { return veltrane::testing::makePdf(std::vector<veltrane::testing::TestPage>(10)); }

// A PNG whose header declares `width` × `height` pixels; only the header is
// real (the pixel data is a few bytes), as a hostile photo would be.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // The CRC-32 that PNG chunks carry, computed bit by bit over the chunk's type and data with
    // the reflected polynomial 0xEDB88320, starting from all ones and inverted at the end.
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : bytes) {
            crc ^= byte;
            // `0u - (crc & 1u)` is all ones when the bit shifted out is 1 and zero otherwise, so
            // the polynomial is XORed in only after a 1 bit, with no branch.
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return crc ^ 0xFFFFFFFFu;
    };
    // PNG stores its integers big-endian, most significant byte first, which is what this
    // four-byte string holds.
    auto be32 = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    // A PNG chunk: four-byte length of the data only, the type, the data, then the CRC of type and
    // data together. A decoder that checks CRCs would reject the header if any part were left out.
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
    };
    // IHDR is width, height, then bit depth 8, colour type 6 (RGBA), and compression, filter and
    // interlace methods 0: 13 bytes. For 20,000 × 20,000 that declares 400,000,000 pixels.
    const std::string header = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
    // Signature, header, a tiny data chunk and an empty end chunk. A reader learns the size from
    // IHDR alone, before it would need any pixel data.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// Written in binary mode so the bytes reach the file unchanged; used for files that are not valid
// images or are only headers.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// A solid-colour image saved as a real PNG. Returns whether Qt wrote it, which callers assert on
// before importing.
bool writePng(const fs::path& file, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    return image.save(QString::fromStdString(file.string()), "PNG");
}

// Each test gets a fresh workspace, shown active and exposed on the last screen with the pointer
// over it. The answers to its unsaved-ink questions and save panel come from the fields below, and
// every pen-state report lands in `reports`.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the workspace is built, so its controls take their labels from the
        // English table the tests compare against.
        veltrane::l10n::Localizer::install(veltrane::app::makeAppLocalizer());
        // The predicate the workspace asks before reading a photo: it refuses everything when
        // there is no import folder, and otherwise defers to `isImportableTabletFile` for that
        // folder.
        workspace = std::make_unique<AnnotationWorkspace>([](const fs::path& file) {
            const auto folder = veltrane::app::tabletImportDirectory();
            return folder && veltrane::app::isImportableTabletFile(file, *folder);
        });
        // Every report is kept in order. Tests clear the vector and then check how many arrived
        // and what the last one held.
        workspace->setOnStateChanged(
            [this](const veltrane::app::AnnotationPenState& state) { reports.push_back(state); });
        // The questions about unsaved ink are answered here, never by a modal box.
        workspace->unsavedInk().setPrompts(
            [this](QWidget*, const QString& name) {
                // The displayed name of the document asked about, e.g. "doc.pdf".
                asked.push_back(name);
                // Whatever the test put in `answer` at that moment; it defaults to Don't Save.
                return answer;
            },
            [this](QWidget*, const QString& proposed) {
                // The path the workspace would have offered in the save panel.
                proposedPaths.push_back(proposed);
                // Nullopt acts as a save panel called off; a path acts as one accepted with that
                // file.
                return savePath;
            });
        // Owned by the workspace, so valid only while `workspace` lives.
        window = workspace->window();
        // The last screen is also the one the first test compares the window's geometry against.
        workspace->show(QGuiApplication::screens().back());
        // Waits for activation and exposure both, since pointer-target checks and rendering tests
        // need the window key and drawn.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window, 30000));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30000));
        // The pointer target status follows the real X pointer, which `QCursor::setPos` moves.
        pointInside();
        // The status is updated from X events, so it is polled rather than read right away.
        ASSERT_TRUE(eventually([&] { return workspace->isPointerTarget(); }));
        // Checked last; a QTemporaryDir that failed to create would make every later file path
        // meaningless.
        ASSERT_TRUE(folder.isValid());
    }

    // Room on the screen beside the window, for a pointer outside it.
    void shrinkWindow() {
        // The window first covers the whole available area, leaving no place outside it. At (280,
        // 200) and 1100 × 760 it leaves the top-left corner of the 1400 × 1000 display free.
        window->setGeometry(QRect(QPoint(280, 200), QSize(1100, 760)));
        // `frameGeometry` includes any decoration. The move is applied asynchronously by the X
        // server, hence the wait.
        ASSERT_TRUE(eventually([&] { return !window->frameGeometry().contains(kOutside); }));
        pointInside();
        ASSERT_TRUE(eventually([&] { return workspace->isPointerTarget(); }));
    }
    void pointOutside() {
        // Once the pointer leaves the frame, remote zoom and pan and the gesture filter stop
        // treating the workspace as the target.
        QCursor::setPos(kOutside);
        ASSERT_TRUE(eventually([&] { return !workspace->isPointerTarget(); }));
    }

    // The window's centre in global coordinates. After `shrinkWindow` this is still inside the
    // frame.
    void pointInside() { QCursor::setPos(window->mapToGlobal(window->rect().center())); }

    // Writes the bytes under `name` in the test folder, then opens that file as if chosen in the
    // panel.
    void loadPdf(const std::string& name, const std::string& bytes) {
        const fs::path file = folder.filePath(QString::fromStdString(name)).toStdString();
        ASSERT_TRUE(veltrane::testing::writeFile(QString::fromStdString(file.string()), bytes));
        workspace->loadPDF(file);
    }

    // Inside the display but outside the shrunken window; see `shrinkWindow`.
    static constexpr QPoint kOutside{20, 20};
    // Defaults to letting ink go, so a question no test expects never stops a test.
    veltrane::annotation::UnsavedInkAnswer answer = veltrane::annotation::UnsavedInkAnswer::dontSave;
    // Empty by default: the save panel is treated as called off.
    std::optional<QString> savePath;
    // Each question asked adds one name, so a duplicate question shows up as two entries.
    std::vector<QString> asked;  // the documents asked about
    std::vector<QString> proposedPaths;
    std::unique_ptr<AnnotationWorkspace> workspace;
    QWidget* window = nullptr;
    // Filled by the workspace's state-changed callback.
    std::vector<veltrane::app::AnnotationPenState> reports;
    QTemporaryDir folder;
};

}  // namespace

// The window fills the screen's available area when shown. Its title and status name the
// whiteboard, the zoom readout shows 100%, and each of the 24 named controls is present and
// visible.
TEST_F(WorkspaceTest, StartsOnTheWhiteboardWithEveryControlNamed) {
    EXPECT_EQ(window->geometry(), QGuiApplication::screens().back()->availableGeometry());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Infinite Whiteboard — Veltrane Annotation"));
    for (const char* text : {"Infinite gridded whiteboard", "Infinite canvas", "100%"})
        EXPECT_TRUE(showsLabel(window, QString::fromUtf8(text))) << text;
    for (const char* name :
         {"Open PDF",  "New Board", "Save PDF", "Clear Ink",        "Previous",     "Next",          "\u2212",
          "+",         "Fit",       "1:1",      "Sidebar tutorial", "Hide sidebar", "Whiteboard",    "PDF",
          "Draw",      "Pen",       "Pencil",   "Highlighter",      "Fountain",     "Stroke eraser", "Ink color",
          "Ink width", "Undo",      "Redo"}) {
        QAbstractButton* button = findButton(window, QString::fromUtf8(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_TRUE(button->isVisibleTo(window)) << name;
    }
    // With nothing drawn and no document, there is nothing to save.
    EXPECT_FALSE(findButton(window, QStringLiteral("Save PDF"))->isEnabled());

    // The toggle's accessible name tells what the next click will do, so it flips between "Hide
    // sidebar" and "Show sidebar", and the sidebar's tools hide and show with it.
    QAbstractButton* toggle = findButton(window, QStringLiteral("Hide sidebar"));
    toggle->click();
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Show sidebar"));
    EXPECT_FALSE(findButton(window, QStringLiteral("Pen"))->isVisibleTo(window));
    toggle->click();
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Hide sidebar"));
    EXPECT_TRUE(findButton(window, QStringLiteral("Pen"))->isVisibleTo(window));

    // The tutorial labels appear through the event loop, hence `eventually`.
    findButton(window, QStringLiteral("Sidebar tutorial"))->click();
    for (const char* text : {"Sidebar icons", "What each icon does", "Erase a whole stroke.", "Show or hide the tools.",
                             "Redo the undone change."})
        EXPECT_TRUE(eventually([&] { return showsLabel(window, QString::fromUtf8(text)); })) << text;
    // Every visible label ending in a full stop is counted; with the tutorial open this should
    // give one description per tutorial row, 13.
    int descriptions = 0;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text().endsWith(QLatin1Char('.')) && label->isVisible()) ++descriptions;
    EXPECT_EQ(descriptions, 13);
}

// A status too long for its place leaves out its middle: drawn as the
// middle-elided text would be, while the label's text stays whole.
TEST_F(WorkspaceTest, ALongStatusLeavesOutItsMiddle) {
    // Found by its starting text; the last match wins if several carry it.
    QLabel* status = nullptr;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Infinite gridded whiteboard")) status = label;
    ASSERT_TRUE(status);
    // "Opened ", 400 x's and " final.pdf": far wider than any status line, so the label cannot
    // show it whole.
    const QString text = QStringLiteral("Opened ") + QString(400, QLatin1Char('x')) + QStringLiteral(" final.pdf");
    status->setText(text);
    // Waits for layout to give the label a real width before it is rendered.
    ASSERT_TRUE(eventually([&] { return status->width() > 40; }));
    // Renders the label onto white, so two renderings compare pixel for pixel.
    const auto drawn = [&] {
        QImage image(status->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        status->render(&image);
        return image;
    };
    const QImage whole = drawn();
    // What `ElideMiddle` gives for the label's content width; the file name at the end must
    // survive, which the next assertion checks.
    const QString elided = status->fontMetrics().elidedText(text, Qt::ElideMiddle, status->contentsRect().width());
    ASSERT_TRUE(elided.endsWith(QStringLiteral("final.pdf"))) << elided.toStdString();
    status->setText(elided);
    // If the label draws the elided form of a long text, rendering the long text and rendering its
    // elided form give the same image.
    EXPECT_EQ(drawn(), whole);
    status->setText(text);
    // The label's text stays the whole string; only the drawing is shortened.
    EXPECT_EQ(status->text(), text);
}

namespace {

// Where a drawing is, whatever its colour: its pixels more than half as
// opaque as its most opaque.
std::vector<bool> shapeOf(const QPixmap& pixmap, int side) {
    // Smooth scaling keeps thin strokes as partial alpha, so a line one pixel wide at full size
    // still counts in the grid.
    const QImage image = pixmap.toImage()
                             .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    // Starting at 1 makes a blank image give no drawn cells, since 0 × 2 > 1 fails. With a most
    // opaque pixel of 200, the cells with alpha above 100 count.
    int most = 1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
    // Row by row, `side` × `side` entries, so two shapes of the same side compare cell by cell.
    std::vector<bool> shape;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) shape.push_back(qAlpha(image.pixel(x, y)) * 2 > most);
    return shape;
}

// Expects both vectors from the same side. Each cell where one is drawn and the other is not
// counts once.
int differingPixels(const std::vector<bool>& a, const std::vector<bool>& b) {
    int count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
    return count;
}

// Whether every clearly drawn pixel has `colour` (alpha aside), and there are some.
bool drawnIn(const QPixmap& pixmap, QColor colour) {
    // Converted so `pixel()` gives unpremultiplied ARGB values to compare.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Faint antialiased edges blend with the background, so only pixels at least 160
            // opaque are judged.
            if (qAlpha(pixel) < 160) continue;
            ++drawn;
            // Allows 12 per channel for smoothing; any clearly drawn pixel outside that means
            // another colour was used.
            if (std::abs(qRed(pixel) - colour.red()) > 12 || std::abs(qGreen(pixel) - colour.green()) > 12 ||
                std::abs(qBlue(pixel) - colour.blue()) > 12)
                return false;
        }
    }
    // Fewer than five drawn pixels counts as blank, not as drawn in the colour.
    return drawn > 4;
}

// The icon rendered at a square size, as the tests compare icons at 20 and 16 pixels.
QPixmap iconOf(QAbstractButton* button, int side) { return button->icon().pixmap(QSize(side, side)); }

}  // namespace

// Each control shows a drawing of its own (not a letter, not another's), white
// on a selected control and in the label colour otherwise; the tutorial shows
// the same drawings, the colour control's red.
TEST_F(WorkspaceTest, EverySymbolIsADrawingOfItsOwnTintedByItsState) {
    // Thirteen controls, in the order their shapes are compared; each must differ from all earlier
    // ones in more than 8 of 400 cells.
    const char* const controls[] = {"Hide sidebar",    "Whiteboard", "PDF",           "Draw",      "Pen",  "Pencil",
                                    "Highlighter",     "Fountain",   "Stroke eraser", "Ink width", "Undo", "Redo",
                                    "Sidebar tutorial"};
    std::vector<std::vector<bool>> shapes;
    for (const char* name : controls) {
        QAbstractButton* button = findButton(window, QString::fromUtf8(name));
        ASSERT_NE(button, nullptr) << name;
        shapes.push_back(shapeOf(iconOf(button, 20), 20));
        // `other + 1 < size` stops before the newest shape, so no control is compared with itself.
        for (std::size_t other = 0; other + 1 < shapes.size(); ++other)
            EXPECT_GT(differingPixels(shapes.back(), shapes[other]), 8) << name << " looks like " << controls[other];
    }

    // The label colour expected in this test's palette is black; a selected control's symbol is
    // white.
    const QColor white(Qt::white), label(0, 0, 0);
    struct Tint {
        const char* control;
        bool selected;
    };
    // For each control, checks its checked state and that its icon is drawn in white when
    // selected, in the label colour otherwise.
    auto tinted = [&](const std::vector<Tint>& tints) {
        for (const Tint& t : tints) {
            QAbstractButton* button = findButton(window, QString::fromUtf8(t.control));
            EXPECT_EQ(button->isChecked(), t.selected) << t.control;
            EXPECT_TRUE(drawnIn(iconOf(button, 20), t.selected ? white : label)) << t.control;
        }
    };
    // The workspace starts on the whiteboard with the pen, so those two are selected and the
    // others are not.
    tinted({{"Whiteboard", true}, {"PDF", false}, {"Pen", true}, {"Fountain", false}, {"Stroke eraser", false}});
    // Tool 3 is the Fountain control, so Pen loses its selection and Fountain gains it.
    workspace->setPenTool(3);
    tinted({{"Pen", false}, {"Fountain", true}});
    workspace->setEraserEnabled(true);
    // Turning the eraser on renames its control to "Stroke eraser is on" and deselects the
    // fountain pen.
    tinted({{"Fountain", false}, {"Stroke eraser is on", true}});

    // The tutorial: thirteen drawings, the sidebar's own for its controls.
    auto* tutorial = window->findChild<QWidget*>(QStringLiteral("SidebarTutorial"));
    ASSERT_NE(tutorial, nullptr);
    auto* grid = tutorial->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    // One tutorial row per sidebar symbol: thirteen, matching the controls list above.
    ASSERT_EQ(grid->rowCount(), 13);
    workspace->setEraserEnabled(false);
    // Tool 1 is the pencil, so neither the Pen nor the Fountain control is selected while the rows
    // are compared.
    workspace->setPenTool(1);  // the Pen and Fountain controls unselected, in the label colour
    std::vector<std::vector<bool>> rows;
    for (int row = 0; row < grid->rowCount(); ++row) {
        // Column 0 holds the drawing, column 1 the name it explains.
        auto* image = qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget());
        auto* name = qobject_cast<QLabel*>(grid->itemAtPosition(row, 1)->widget());
        ASSERT_TRUE(image && name) << row;
        const QPixmap drawing = image->pixmap();
        const std::string text = name->text().toStdString();
        rows.push_back(shapeOf(drawing, 16));
        for (int other = 0; other < row; ++other)
            EXPECT_GT(differingPixels(rows.back(), rows[static_cast<std::size_t>(other)]), 6) << text << " " << other;
        // The Ink color row is drawn in red (255, 59, 48), the same colour the state lines carry
        // as FF3B30; every other row uses the label colour.
        EXPECT_TRUE(drawnIn(drawing, text == "Ink color" ? QColor(255, 59, 48) : label)) << text;
        // The tutorial's "Sidebar" row explains the "Hide sidebar" control.
        const QString control = text == "Sidebar" ? QStringLiteral("Hide sidebar") : name->text();
        if (text == "Ink color") continue;  // the well shows its colour
        QAbstractButton* button = findButton(window, control);
        ASSERT_NE(button, nullptr) << text;
        // The row's drawing and the control's icon, both at 16 pixels, may differ in at most 2 of
        // 256 cells.
        EXPECT_LE(differingPixels(rows.back(), shapeOf(iconOf(button, 16), 16)), 2) << text;
    }
}

// An assistive tool presses a control through its accessible actions (for a
// control that shows its selection, "Toggle" as well as "Press"): each does
// what a click does.
TEST_F(WorkspaceTest, EveryAccessibleActionOfAControlDoesWhatAClickDoes) {
    // A control, a step that puts the workspace back in the state where clicking that control has
    // an effect, and a check for that effect.
    struct Case {
        const char* control;
        std::function<void()> before;
        std::function<bool()> done;  // the click's effect
    };
    auto& pdf = workspace->pdfView();
    const Case cases[] = {
        {"Fountain", [&] { workspace->setPenTool(0); },
         [&] {
             // The Fountain action must select tool 3 in the PDF view, move the sidebar's
             // selection from Pen to Fountain, and report tool 3.
             return rawValue(pdf.penTool()) == 3 && findButton(window, QStringLiteral("Fountain"))->isChecked() &&
                    !findButton(window, QStringLiteral("Pen"))->isChecked() && !reports.empty() &&
                    reports.back().tool == 3;
         }},
        {"Drawing is on", [&] { workspace->setInkEnabled(true); },
         [&] {
             // With drawing off, the Draw control is renamed "Navigate without drawing" and shown
             // unchecked.
             QAbstractButton* draw = findButton(window, QStringLiteral("Navigate without drawing"));
             return !pdf.inkEnabled() && draw && !draw->isChecked() && !reports.empty() && !reports.back().inkEnabled;
         }},
        {"Stroke eraser", [&] { workspace->setEraserEnabled(false); },
         [&] {
             // The eraser's control is found by the name it has while on.
             QAbstractButton* eraser = findButton(window, QStringLiteral("Stroke eraser is on"));
             return workspace->whiteboardView().eraserEnabled() && eraser && eraser->isChecked() &&
                    !findButton(window, QStringLiteral("Pen"))->isChecked();
         }},
    };
    // The action names come from the control as found in its starting state.
    for (const Case& c : cases) {
        c.before();
        QAbstractButton* button = findButton(window, QString::fromUtf8(c.control));
        ASSERT_NE(button, nullptr) << c.control;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible && accessible->actionInterface()) << c.control;
        const QStringList actions = accessible->actionInterface()->actionNames();
        EXPECT_FALSE(actions.isEmpty()) << c.control;
        for (const QString& action : actions) {
            SCOPED_TRACE(std::string(c.control) + " " + action.toStdString());
            // Each action starts from the same state as the first, so the effect checked is that
            // action's own.
            c.before();
            // Found again by name after `before()`, since an earlier action may have renamed or
            // replaced the control.
            button = findButton(window, QString::fromUtf8(c.control));
            // Cleared so that the check on the last report sees only what this action caused.
            reports.clear();
            QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(action);
            // The effect may arrive through queued events, so it is polled.
            EXPECT_TRUE(eventually(c.done));
        }
    }
}

// The remote value is in thousandths of a natural-log step, clamped to ±200: 250 → exp(0.2) =
// 1.2214 (122%), −5000 → exp(−0.2) = 0.8187 (82%), 100 → exp(0.1) ≈ 1.105 (111%).
TEST_F(WorkspaceTest, RemoteZoomIsOneBoundedLogStepAndRefreshesTheReadOut) {
    struct Case {
        int thousandths;
        double factor;
        const char* label;
    };
    const Case cases[] = {
        {250, 1.2214027581601699, "122%"}, {-5000, 0.8187307530779818, "82%"}, {100, std::exp(0.1), "111%"}};
    auto& board = workspace->whiteboardView();
    for (const Case& c : cases) {
        // Each case starts from the fitted whiteboard at 1.0, so the factor checked comes from
        // this call alone.
        workspace->fitPage();
        workspace->applyRemoteZoom(c.thousandths);
        EXPECT_NEAR(board.scaleFactor(), c.factor, 1e-12) << c.thousandths;
        // The zoom readout must update with the scale, rounded to a whole percent.
        EXPECT_TRUE(showsLabel(window, QString::fromUtf8(c.label))) << c.thousandths;
    }
    workspace->fitPage();
    // Zero thousandths leaves the scale at exactly 1.0.
    workspace->applyRemoteZoom(0);
    EXPECT_DOUBLE_EQ(board.scaleFactor(), 1.0);
    EXPECT_TRUE(showsLabel(window, QStringLiteral("100%")));
}

// Remote zoom and pan apply only when the window is shown, key, and under the pointer. Each of the
// three ways of failing that leaves scale 1.0 and pan (0, 0) untouched.
TEST_F(WorkspaceTest, RemoteZoomAndPanNeedThePointerTarget) {
    auto& board = workspace->whiteboardView();
    // Tries both remote calls and expects no change; this holds only because no earlier step of
    // the test applied them.
    auto unchanged = [&](const char* why) {
        workspace->applyRemoteZoom(200);
        workspace->applyRemotePan(40, -30);
        EXPECT_DOUBLE_EQ(board.scaleFactor(), 1.0) << why;
        EXPECT_EQ(board.panOffset(), QPointF(0, 0)) << why;
    };
    shrinkWindow();
    // The pointer outside the window's frame.
    pointOutside();
    unchanged("pointer outside");
    // Another window is key.
    QWidget other;
    // Inset 50 pixels inside the workspace, so the other window covers the workspace's centre
    // where the pointer goes.
    other.setGeometry(window->geometry().adjusted(50, 50, -50, -50));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 30000));
    pointInside();
    unchanged("not key");
    // Hidden again before the workspace itself is hidden, so it cannot stay key while the
    // workspace shows again.
    other.hide();
    // Hidden.
    window->hide();
    unchanged("hidden");
    // Shown again and key with the pointer inside: both apply.
    workspace->show(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 30000));
    pointInside();
    ASSERT_TRUE(eventually([&] { return workspace->isPointerTarget(); }));
    // Pan is applied one to one: (40, −30) in, (40, −30) out.
    workspace->applyRemotePan(40, -30);
    EXPECT_EQ(board.panOffset(), QPointF(40, -30));
    // 200 thousandths is the largest step, exp(0.2).
    workspace->applyRemoteZoom(200);
    EXPECT_NEAR(board.scaleFactor(), 1.2214027581601699, 1e-12);
}

// Two wide pages, 1224 × 792, at scale 2.0 are larger than the view, so both scroll bars have room
// to move.
TEST_F(WorkspaceTest, RemotePanOfAPdfStaysWithinTheDocument) {
    veltrane::testing::TestPage wide;
    wide.mediaBox = {0, 0, 1224, 792};
    loadPdf("wide.pdf", veltrane::testing::makePdf({wide, wide}));
    ASSERT_EQ(workspace->mode(), Mode::pdf);
    auto& view = workspace->pdfView();
    view.layout().setScaleFactor(2.0);
    QScrollBar* across = view.horizontalScrollBar();
    QScrollBar* down = view.verticalScrollBar();
    ASSERT_GT(across->maximum(), 100);
    across->setValue(20);
    // A positive horizontal pan lowers the scroll value and is clamped at zero: 20 − 50 = −30 → 0.
    workspace->applyRemotePan(50, 0);
    EXPECT_EQ(across->value(), 0);
    // A huge opposite pan stops at the scroll bar's maximum instead of going past the document.
    workspace->applyRemotePan(-10'000'000, 0);
    EXPECT_EQ(across->value(), across->maximum());
    down->setValue(30);
    workspace->applyRemotePan(0, -45);
    // A vertical pan of −45 from 30 gives 30 + 45 = 75.
    EXPECT_EQ(down->value(), 75);
    workspace->applyRemotePan(0, 10'000'000);
    // A huge downward pan is clamped to the top, 0.
    EXPECT_EQ(down->value(), 0);
}

// Each setter rejects an out-of-range value without any report: colours outside 0…0xFFFFFF, tools
// outside 0…3, widths outside 0.5…12 points, and NaN. An accepted value, even a repeated one,
// reports each time.
TEST_F(WorkspaceTest, OutOfRangePenValuesAreIgnoredWithoutAReport) {
    // Known valid values, so any change a rejected call caused would show below.
    workspace->setPenColor(0x00FF00);
    workspace->setPenWidth(5.0);
    workspace->setPenTool(1);
    reports.clear();
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case ignored[] = {
        {"colour 2^24", [&] { workspace->setPenColor(0x1000000); }},
        {"colour -1", [&] { workspace->setPenColor(-1); }},
        {"tool 4", [&] { workspace->setPenTool(4); }},
        {"tool -1", [&] { workspace->setPenTool(-1); }},
        {"width 12.01", [&] { workspace->setPenWidth(12.01); }},
        {"width 0.49", [&] { workspace->setPenWidth(0.49); }},
        {"width NaN", [&] { workspace->setPenWidth(std::nan("")); }},
    };
    // After each rejected call, nothing is reported and the colour, both widths and the tool keep
    // their values.
    for (const Case& c : ignored) {
        c.call();
        EXPECT_TRUE(reports.empty()) << c.name;
        EXPECT_EQ(workspace->selectedPenColor(), 0x00FF00) << c.name;
        EXPECT_EQ(workspace->pdfView().penWidth(), 5.0) << c.name;
        EXPECT_EQ(workspace->whiteboardView().penWidth(), 5.0) << c.name;
        EXPECT_EQ(rawValue(workspace->pdfView().penTool()), 1) << c.name;
    }
    // 12.0 is inside the range, so exactly one report follows.
    workspace->setPenWidth(12.0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().width, 12.0);
    workspace->setPenColor(0xFFFFFF);
    EXPECT_EQ(reports.back().color, 0xFFFFFF);
    EXPECT_EQ(workspace->whiteboardView().penColor(), QColor(255, 255, 255));
    // The same value again still reports.
    workspace->setPenColor(0xFFFFFF);
    // Three reports: the width, the colour, and the same colour again.
    EXPECT_EQ(reports.size(), 3u);
}

TEST_F(WorkspaceTest, SliderWidthIsRoundedToATenth) {
    findButton(window, QStringLiteral("Ink width"))->click();
    QSlider& slider = workspace->widthSlider();
    ASSERT_TRUE(eventually([&] { return slider.isVisible(); }));
    reports.clear();
    // The slider counts hundredths of a point, so 314 is 3.14 pt, which both views and the label
    // round to 3.1.
    slider.setValue(314);  // 3.14 pt
    EXPECT_DOUBLE_EQ(workspace->pdfView().penWidth(), 3.1);
    EXPECT_DOUBLE_EQ(workspace->whiteboardView().penWidth(), 3.1);
    EXPECT_TRUE(hasLabel(window, QStringLiteral("Width · 3.1 pt")));
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back().width, 3.1);
}

// Choosing a tool turns the eraser off in both views and leaves ink on. Turning ink off with the
// eraser on turns the eraser off too. Turning the eraser on while ink is off turns ink on first.
TEST_F(WorkspaceTest, ToolAndInkSettersKeepTheEraserAndInkConsistent) {
    workspace->setEraserEnabled(true);
    workspace->setInkEnabled(true);
    ASSERT_TRUE(workspace->whiteboardView().eraserEnabled());
    reports.clear();
    workspace->setPenTool(2);
    EXPECT_FALSE(workspace->pdfView().eraserEnabled());
    EXPECT_FALSE(workspace->whiteboardView().eraserEnabled());
    EXPECT_TRUE(workspace->pdfView().inkEnabled());
    ASSERT_FALSE(reports.empty());
    // The report's fields in order: ink on, colour FF3B30, width 3.0, tool 2, eraser off.
    EXPECT_EQ(reports.back(), (veltrane::app::AnnotationPenState{true, 0xFF3B30, 3.0, 2, false}));

    // Ink off with the eraser on: the eraser goes off too, two reports, and
    // the status ends on navigation.
    workspace->setEraserEnabled(true);
    reports.clear();
    workspace->setInkEnabled(false);
    // One report for the eraser going off, one for the ink.
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_FALSE(workspace->whiteboardView().eraserEnabled());
    EXPECT_FALSE(workspace->whiteboardView().inkEnabled());
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Navigate mode — draw is off; scroll and pinch are available")));

    // The eraser with ink off turns ink on first.
    workspace->setEraserEnabled(true);
    EXPECT_TRUE(workspace->pdfView().inkEnabled());
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Stroke eraser enabled")));
    EXPECT_TRUE(findButton(window, QStringLiteral("Stroke eraser is on"))->isChecked());
}

TEST_F(WorkspaceTest, GestureWheelEventsAreDroppedOnlyWhileThePointerTarget) {
    // A device carrying the gesture device's name. The wheel filter goes by this device, not the
    // event's position or content.
    QPointingDevice gestures(QString::fromLatin1(veltrane::annotation::kGestureDeviceName), 4343,
                             QInputDevice::DeviceType::Mouse, QPointingDevice::PointerType::Generic,
                             QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, 1, 3);
    auto& board = workspace->whiteboardView();
    // One wheel event of 120 angle units straight at the board's centre, sent directly. It returns
    // the pan and scale after the board handles it.
    auto scroll = [&](const QPointingDevice* device) {
        const QPointF at(board.width() / 2.0, board.height() / 2.0);
        QWheelEvent event(at, board.mapToGlobal(at), QPoint(0, 40), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized, device);
        QApplication::sendEvent(&board, &event);
        return std::make_pair(board.panOffset(), board.scaleFactor());
    };
    const auto before = std::make_pair(board.panOffset(), board.scaleFactor());
    // While the workspace is the pointer target, a wheel event from the gesture device is dropped,
    // leaving pan and scale unchanged.
    EXPECT_EQ(scroll(&gestures), before);
    // The same wheel from an ordinary mouse moves the board.
    EXPECT_NE(scroll(QPointingDevice::primaryPointingDevice()), before);
    // With the pointer elsewhere the gesture wheel passes too.
    workspace->fitPage();
    const auto reset = std::make_pair(board.panOffset(), board.scaleFactor());
    shrinkWindow();
    pointOutside();
    // With the pointer outside, the same gesture wheel reaches the board and changes it.
    EXPECT_NE(scroll(&gestures), reset);
}

TEST_F(WorkspaceTest, GestureKeysAreDroppedWhileThePointerTarget) {
    // Qt on X11 gives real key events no source device; one that names the
    // gesture device (as another platform's would) is held back all the same.
    QInputDevice gestures(QString::fromLatin1(veltrane::annotation::kGestureDeviceName), 4344,
                          QInputDevice::DeviceType::Keyboard);
    auto& board = workspace->whiteboardView();
    auto zoomKey = [&](const QInputDevice* device) {
        // Ctrl+= as a key press with the given source device.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Equal, Qt::ControlModifier, 0, 0, 0, QStringLiteral("="), false, 1,
                        device);
        QApplication::sendEvent(&board, &press);
        return board.scaleFactor();
    };
    // A key event from the gesture device is dropped, so the scale stays 1.0.
    EXPECT_DOUBLE_EQ(zoomKey(&gestures), 1.0);
    // The same key from the primary keyboard zooms one step, 1.0 → 1.2, the step the "+" control
    // also uses.
    EXPECT_DOUBLE_EQ(zoomKey(QInputDevice::primaryKeyboard()), 1.2);
}

// Open PDF goes through the real file panel. The page, the ink drawn on it, and the saved copy's
// annotations are then checked with qpdf. The saved copy never replaces the open document, and the
// zoom controls update the readout.
TEST_F(WorkspaceTest, OpensPagesInksAndSavesAPdf) {
    const fs::path doc = folder.filePath("doc.pdf").toStdString();
    ASSERT_TRUE(veltrane::testing::writeFile(QString::fromStdString(doc.string()), tenPagePdf()));
    findButton(window, QStringLiteral("Open PDF"))->click();
    QFileDialog* panel = filePanel(window);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Choose a PDF to annotate"));
    EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("PDF (*.pdf)")});
    panel->selectFile(QString::fromStdString(doc.string()));
    accept(panel);
    // The title changes once the file panel's choice has been opened, through queued events.
    ASSERT_TRUE(eventually([&] { return window->windowTitle() == QStringLiteral("doc.pdf — Veltrane Annotation"); }));
    EXPECT_TRUE(showsLabel(window, QStringLiteral("doc.pdf")));
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Page 1 of 10")));
    QAbstractButton* next = findButton(window, QStringLiteral("Next"));
    next->click();
    // Two Next clicks move from page 1 to page 3.
    next->click();
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Page 3 of 10")));

    QWidget* page = workspace->pdfView().viewport();
    // A drag across the viewport draws one stroke on the page shown, page 3 (index 2).
    veltrane::testing::mouseDrag(page, {{300, 200}, {340, 230}, {400, 260}});
    EXPECT_TRUE(findButton(window, QStringLiteral("Undo"))->isEnabled());

    QAbstractButton* save = findButton(window, QStringLiteral("Save PDF"));
    ASSERT_TRUE(save->isEnabled());
    save->click();
    panel = filePanel(window);
    ASSERT_NE(panel, nullptr);
    // The panel proposes "Annotated-" plus the document's file name, in the document's folder.
    const QString proposed = folder.filePath("Annotated-doc.pdf");
    EXPECT_EQ(panel->selectedFiles(), QStringList{proposed});
    accept(panel);
    ASSERT_TRUE(eventually([&] { return showsLabel(window, QStringLiteral("Saved: Annotated-doc.pdf")); }));
    const auto json = veltrane::testing::runTool(QStringLiteral("qpdf"), {QStringLiteral("--json"), proposed});
    ASSERT_EQ(json.exitCode, 0) << json.output.toStdString();
    // Pages at indexes 0, 1 and 3 have no annotations, and every annotation on index 2 is an ink
    // annotation.
    for (int index : {0, 1, 3}) EXPECT_TRUE(veltrane::testing::annotationsOnPage(json.output, index).empty()) << index;
    const auto ink = veltrane::testing::annotationsOnPage(json.output, 2);
    ASSERT_FALSE(ink.empty());
    for (const auto& annotation : ink) EXPECT_EQ(annotation.at("/Subtype"), "/Ink");
    // The saved copy does not become the document: the next save proposes the same.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("doc.pdf — Veltrane Annotation"));
    save->click();
    panel = filePanel(window);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->selectedFiles(), QStringList{proposed});
    // Called off, leaving no second file.
    panel->reject();

    // 1:1 gives 100%, then one "+" step gives 120%.
    findButton(window, QStringLiteral("1:1"))->click();
    EXPECT_TRUE(showsLabel(window, QStringLiteral("100%")));
    findButton(window, QStringLiteral("+"))->click();
    EXPECT_TRUE(showsLabel(window, QStringLiteral("120%")));
    findButton(window, QStringLiteral("Fit"))->click();
    EXPECT_TRUE(workspace->pdfView().layout().autoScales());
    // After Fit, the readout shows the automatic scale rounded to a whole percent.
    EXPECT_TRUE(showsLabel(window, QString::number(std::lround(workspace->pdfView().layout().scaleFactor() * 100)) + "%"));
}

// Next and Previous walk every page and stop at the ends, the label names
// the page moved to, and Clear Ink takes that page's ink: also where several
// short pages fit in the view at once and the view cannot scroll to the last
// pages' tops.
TEST_F(WorkspaceTest, NextAndPreviousWalkEveryPageAndStopAtTheEnds) {
    // A window size, a page box and a page count. The short-page cases put several pages in the
    // view at once, so the last pages can never reach the view's top by scrolling.
    struct Case {
        const char* name;
        QSize window;
        veltrane::annotation::PdfBox page;
        int pages;
    };
    const Case cases[] = {
        {"tall window, short pages", QSize(1600, 2560), {0, 0, 640, 360}, 6},
        {"default window, letter pages", QSize(1100, 760), {0, 0, 612, 792}, 10},
        {"default window, short pages", QSize(1100, 760), {0, 0, 640, 360}, 6},
    };
    QAbstractButton* previous = findButton(window, QStringLiteral("Previous"));
    QAbstractButton* next = findButton(window, QStringLiteral("Next"));
    QAbstractButton* clear = findButton(window, QStringLiteral("Clear Ink"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A window taller than the 1000-pixel display is allowed under X.
        window->setGeometry(QRect(QPoint(0, 0), c.window));
        // The toolbar may hold the window a little wider than asked.
        ASSERT_TRUE(
            eventually([&] { return window->height() == c.window.height() && window->width() >= c.window.width(); }));
        veltrane::testing::TestPage page;
        page.mediaBox = c.page;
        // Every page starts with one ink annotation, so Clear Ink's effect on each page shows
        // separately.
        page.annotations = {veltrane::testing::TestAnnotation::ink({{100, 100, 200, 200}})};
        loadPdf("pages.pdf", veltrane::testing::makePdf(std::vector<veltrane::testing::TestPage>(c.pages, page)));
        auto& view = workspace->pdfView();
        // The document must have loaded with every page before walking.
        ASSERT_EQ(view.document()->pageCount(), c.pages);
        auto label = [&](int shown) {
            return showsLabel(window, QStringLiteral("Page %1 of %2").arg(shown).arg(c.pages));
        };
        EXPECT_TRUE(label(1));
        EXPECT_FALSE(previous->isEnabled());
        // Walking forward: page `shown` is current (index shown − 1), Previous is enabled past the
        // first page, and Next before the last.
        for (int shown = 1; shown <= c.pages; ++shown) {
            if (shown > 1) {
                ASSERT_TRUE(next->isEnabled()) << shown;
                next->click();
            }
            EXPECT_TRUE(label(shown)) << shown;
            EXPECT_EQ(view.layout().currentPage(), shown - 1);
            EXPECT_EQ(previous->isEnabled(), shown > 1) << shown;
            EXPECT_EQ(next->isEnabled(), shown < c.pages) << shown;
            // Clear Ink empties the page the label names, and only that one.
            ASSERT_FALSE(view.document()->ink(shown - 1).empty()) << shown;
            clear->click();
            // After clearing on page `shown`, pages with index below `shown` are empty, since each
            // was cleared in turn, and all later pages keep their ink.
            for (int index = 0; index < c.pages; ++index)
                EXPECT_EQ(view.document()->ink(index).empty(), index < shown) << shown << " " << index;
        }
        // Walking back from the last page to the first, with the label and enabled states
        // following.
        for (int shown = c.pages - 1; shown >= 1; --shown) {
            ASSERT_TRUE(previous->isEnabled()) << shown;
            previous->click();
            EXPECT_TRUE(label(shown)) << shown;
            EXPECT_EQ(previous->isEnabled(), shown > 1) << shown;
            EXPECT_TRUE(next->isEnabled()) << shown;
        }
        // Scrolled by hand, the page at the view's top becomes current.
        next->click();
        next->click();
        view.verticalScrollBar()->setValue(0);
        EXPECT_TRUE(label(1));
        EXPECT_FALSE(previous->isEnabled());
    }
}

// A locked PDF, one with no pages, a text file and a missing file each leave the shown document,
// the mode, the title and the current file as they were, and say why in the status line.
TEST_F(WorkspaceTest, APdfThatCannotBeShownLeavesTheDocumentModeAndTitle) {
    const QString plain = folder.filePath("plain.pdf");
    ASSERT_TRUE(veltrane::testing::writeFile(plain, tenPagePdf()));
    const QString locked = folder.filePath("locked.pdf");
    const QString empty = folder.filePath("empty.pdf");
    // qpdf encrypts the plain ten-page file with user and owner passwords and 256-bit keys, so
    // opening it needs a password.
    ASSERT_EQ(veltrane::testing::runTool(QStringLiteral("qpdf"),
                                         {QStringLiteral("--encrypt"), QStringLiteral("user"), QStringLiteral("owner"),
                                          QStringLiteral("256"), QStringLiteral("--"), plain, locked})
                  .exitCode,
              0);
    // `qpdf --empty` writes a PDF with no pages.
    ASSERT_EQ(veltrane::testing::runTool(QStringLiteral("qpdf"), {QStringLiteral("--empty"), empty}).exitCode, 0);
    ASSERT_TRUE(veltrane::testing::writeFile(folder.filePath("x.pdf"), "just some text\n"));

    loadPdf("doc.pdf", tenPagePdf());
    // The document every failed load must leave in place.
    const auto shown = workspace->pdfView().document();
    struct Case {
        const char* file;
        const char* status;
    };
    // The same cases are tried from both modes, since neither may switch to PDF mode nor change
    // the title.
    for (const Mode mode : {Mode::pdf, Mode::whiteboard}) {
        workspace->setMode(mode);
        const QString title = window->windowTitle();
        for (const Case& c :
             {Case{"locked.pdf", "Password-protected PDF is locked"}, Case{"empty.pdf", "Could not open: empty.pdf"},
              Case{"x.pdf", "Could not open: x.pdf"}, Case{"missing.pdf", "Could not open: missing.pdf"}}) {
            workspace->loadPDF(folder.filePath(c.file).toStdString());
            EXPECT_TRUE(showsLabel(window, QString::fromUtf8(c.status))) << c.file;
            EXPECT_EQ(workspace->pdfView().document(), shown) << c.file;
            EXPECT_EQ(workspace->mode(), mode) << c.file;
            EXPECT_EQ(window->windowTitle(), title) << c.file;
            // The current file stays the earlier doc.pdf.
            EXPECT_EQ(workspace->currentDocumentURL(), folder.filePath("doc.pdf").toStdString()) << c.file;
        }
    }
}

// A photo inside the import folder becomes a one-page document, and its file is removed. Links,
// folders, paths that leave the folder with "..", and files outside it are refused unread. A photo
// that is read but cannot be shown is kept, with the reason given.
TEST_F(WorkspaceTest, TabletPhotosComeOnlyFromTheImportFolder) {
    const auto imports = veltrane::app::tabletImportDirectory();
    ASSERT_TRUE(imports);
    loadPdf("doc.pdf", tenPagePdf());

    // A photo in the folder becomes a one-page document and is gone.
    const fs::path photo = *imports / "photo.png";
    ASSERT_TRUE(writePng(photo, 64, 48));
    workspace->importImage(photo);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tablet Photo — Veltrane Annotation"));
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Tablet photo")));
    ASSERT_TRUE(workspace->pdfView().document());
    EXPECT_EQ(workspace->pdfView().document()->pageCount(), 1);
    // A photo has no file of its own, so there is no current document path.
    EXPECT_FALSE(workspace->currentDocumentURL());
    EXPECT_FALSE(fs::exists(photo));
    findButton(window, QStringLiteral("Save PDF"))->click();
    QFileDialog* panel = filePanel(window);
    ASSERT_NE(panel, nullptr);
    // With no document file to name it after, the save panel proposes plain "Annotated.pdf".
    EXPECT_EQ(fs::path(panel->selectedFiles().value(0).toStdString()).filename(), "Annotated.pdf");
    panel->reject();

    // Whatever is not shown stays: what the import check refuses is never
    // read, and a photo that cannot be shown is kept with the reason.
    const auto shown = workspace->pdfView().document();
    struct Case {
        const char* name;
        fs::path file;
        const char* reason;  // none: refused unread
    };
    const fs::path outside = folder.filePath("outside.png").toStdString();
    ASSERT_TRUE(writePng(outside, 10, 10));
    const fs::path link = *imports / "link.png";
    // A link inside the import folder to a file outside it.
    fs::create_symlink(outside, link);
    const fs::path text = *imports / "notes.png";
    writeBytes(text, "not an image at all");
    const fs::path huge = *imports / "huge.png";
    // 400 megapixels declared, above the 100-megapixel limit the status names.
    writeBytes(huge, pngDeclaring(20'000, 20'000));  // 400 megapixels declared
    // Beside the import folder, reachable only by a path through "..".
    const fs::path escape = imports->parent_path() / "escape.png";
    ASSERT_TRUE(writePng(escape, 10, 10));
    const fs::path nested = *imports / "sub";
    fs::create_directory(nested);
    const Case cases[] = {
        {"outside the folder", outside, nullptr},
        {"a link into the folder", link, nullptr},
        {"a folder", nested, nullptr},
        {"dot-dot out of the folder", *imports / ".." / "escape.png", nullptr},
        {"not an image", text, "The file is not an image"},
        {"above the pixel cap", huge, "The photo has more than 100 megapixels"},
    };
    for (const Case& c : cases) {
        workspace->importImage(c.file);
        // Refused files give only the bare message. Files that were read but not shown give the
        // reason and the path they are kept at.
        const QString status = c.reason ? QStringLiteral("Could not import tablet photo: %1 — Tablet photo kept at %2")
                                              .arg(QString::fromUtf8(c.reason), QString::fromStdString(c.file.string()))
                                        : QStringLiteral("Could not import tablet photo");
        EXPECT_TRUE(showsLabel(window, status)) << c.name;
        // `symlink_status` checks the link itself, not its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.file))) << c.name;
        EXPECT_EQ(workspace->pdfView().document(), shown) << c.name;
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Tablet Photo — Veltrane Annotation")) << c.name;
    }
    // The file a link pointed to is untouched as well.
    EXPECT_TRUE(fs::exists(outside));
}

// The hidden ink cursor is set only while the pointer is over the canvas with ink on. Losing key
// status gives the arrow back at once and reports, and becoming key again reports too.
TEST_F(WorkspaceTest, TheHiddenCursorShowsOnlyOverTheActiveCanvasWithInkOn) {
    shrinkWindow();
    auto hidden = [] {
        // Compared by the pixmap's cache key, so the check holds only for the same pixmap as the
        // hidden ink cursor's.
        const QCursor* cursor = QGuiApplication::overrideCursor();
        return cursor && cursor->pixmap().cacheKey() == veltrane::annotation::hiddenInkCursor().pixmap().cacheKey();
    };
    auto& board = workspace->whiteboardView();
    QCursor::setPos(board.mapToGlobal(board.rect().center()));
    EXPECT_TRUE(eventually(hidden));
    // Over the toolbar the arrow comes back.
    QCursor::setPos(findButton(window, QStringLiteral("Open PDF"))->mapToGlobal(QPoint(5, 5)));
    EXPECT_TRUE(eventually([&] { return !hidden(); }));
    QCursor::setPos(board.mapToGlobal(board.rect().center()));
    ASSERT_TRUE(eventually(hidden));
    // With ink off there is nothing to draw, so the arrow comes back over the canvas.
    workspace->setInkEnabled(false);
    EXPECT_TRUE(eventually([&] { return !hidden(); }));
    workspace->setInkEnabled(true);
    ASSERT_TRUE(eventually(hidden));
    // Losing key status gives the pointer back at once, and reports.
    reports.clear();
    QWidget other;
    // At (0, 0) and 200 × 150 the window lies clear of the shrunken workspace, which starts at
    // (280, 200).
    other.setGeometry(QRect(QPoint(0, 0), QSize(200, 150)));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 30000));
    // Checked with no wait: the cursor must already be back once the other window is active.
    EXPECT_FALSE(hidden());
    EXPECT_FALSE(reports.empty());
    // And becoming key again reports too.
    reports.clear();
    workspace->show(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 30000));
    EXPECT_TRUE(eventually([&] { return !reports.empty(); }));
}

// A save that fails says why in the window and on standard error, and
// leaves no file.
TEST_F(WorkspaceTest, AFailedSaveSaysWhyInTheWindowAndOnStandardError) {
    // A 256 KiB disk, small enough for the fault cases; the test is skipped where it cannot be
    // mounted.
    veltrane::testing::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const fs::path root = disk.path();
    const fs::path doc = root / "doc.pdf";
    const std::string original = tenPagePdf();
    ASSERT_TRUE(veltrane::testing::writeFile(QString::fromStdString(doc.string()), original));
    workspace->loadPDF(doc);
    veltrane::testing::mouseDrag(workspace->pdfView().viewport(), {{300, 200}, {340, 230}, {400, 260}});
    // Each fault is made, the save tried, and the fault undone, with standard error captured for
    // that case only.
    for (const veltrane::testing::DiskFault& c : veltrane::testing::diskFaults(disk)) {
        SCOPED_TRACE(c.name);
        veltrane::testing::StandardErrorCapture errors;
        c.make();
        findButton(window, QStringLiteral("Save PDF"))->click();
        QFileDialog* panel = filePanel(window);
        ASSERT_NE(panel, nullptr);
        const fs::path saved = root / "Annotated.pdf";
        panel->selectFile(QString::fromStdString(saved.string()));
        accept(panel);
        const QString said = QStringLiteral("Could not save the PDF: ") + QString::fromStdString(c.reason);
        const bool shown = eventually([&] { return showsLabel(window, said); });
        // Undone before any assertion, so an assertion that returns early cannot leave the fault
        // in place for the next case.
        c.undo();
        EXPECT_TRUE(shown) << said.toStdString();
        // Exactly one line names the target path, and it ends with the same reason the window
        // gives.
        const auto lines = errors.linesWith("veltrane: could not save the PDF " + saved.string() + ": ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(": " + c.reason)) << lines[0];
        // A failed save leaves no partial file behind.
        EXPECT_FALSE(fs::exists(saved));
    }
}

TEST_F(WorkspaceTest, ActionsWithoutADocument) {
    // Save does nothing on the whiteboard, or in PDF mode without a document.
    workspace->savePDF();
    workspace->setMode(Mode::pdf);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("PDF Viewer — Veltrane Annotation"));
    EXPECT_TRUE(showsLabel(window, QStringLiteral("No document")));
    // The page label shows a dash when there is no document.
    EXPECT_TRUE(showsLabel(window, QStringLiteral("\u2014")));
    EXPECT_FALSE(findButton(window, QStringLiteral("Stroke eraser"))->isEnabled());
    workspace->savePDF();
    // Processes queued events, so a panel posted by the save would have appeared by now.
    QTest::qWait(0);
    EXPECT_TRUE(window->findChildren<QFileDialog*>().isEmpty());
    workspace->clearInk();
    EXPECT_TRUE(showsLabel(window, QStringLiteral("No ink to clear")));

    // The PDF mode button without a document asks for one; cancelled, the
    // mode stays.
    workspace->setMode(Mode::whiteboard);
    // Without a document, the PDF control asks for one; calling the panel off keeps the
    // whiteboard.
    findButton(window, QStringLiteral("PDF"))->click();
    QFileDialog* panel = filePanel(window);
    ASSERT_NE(panel, nullptr);
    panel->reject();
    EXPECT_EQ(workspace->mode(), Mode::whiteboard);

    // Ink on the board, cleared as one undoable step.
    auto& board = workspace->whiteboardView();
    veltrane::testing::mouseDrag(&board, {{200, 200}, {260, 240}, {300, 300}});
    ASSERT_EQ(board.strokes().size(), 1u);
    // Clearing the board is one undoable step, so one Undo brings the stroke back.
    workspace->clearInk();
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Ink cleared — Undo is available")));
    EXPECT_TRUE(board.strokes().empty());
    findButton(window, QStringLiteral("Undo"))->click();
    EXPECT_EQ(board.strokes().size(), 1u);
    EXPECT_TRUE(findButton(window, QStringLiteral("Redo"))->isEnabled());
}

// Closing hides the window without dropping anything. Showing it again restores the same document,
// mode, page 2, title and pen colour.
TEST_F(WorkspaceTest, ClosingHidesTheWindowAndShowBringsItBackAsItWas) {
    loadPdf("doc.pdf", tenPagePdf());
    workspace->nextPage();
    workspace->setPenColor(0x336699);
    const auto document = workspace->pdfView().document();
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(eventually([&] { return !window->isVisible(); }));
    workspace->show(QGuiApplication::screens().back());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 30000));
    EXPECT_EQ(workspace->pdfView().document(), document);
    EXPECT_EQ(workspace->mode(), Mode::pdf);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("doc.pdf — Veltrane Annotation"));
    EXPECT_TRUE(showsLabel(window, QStringLiteral("Page 2 of 10")));
    EXPECT_EQ(workspace->selectedPenColor(), 0x336699);
}

// Opening another document and closing the window ask before the shown
// PDF's unsaved ink goes: "Cancel" keeps the document, its ink and its undo,
// "Save" goes on only once saved, "Don't Save" lets the ink go (a closed
// window otherwise keeps its document).
TEST_F(WorkspaceTest, UnsavedPdfInkIsAskedAboutBeforeItGoes) {
    using veltrane::annotation::UnsavedInkAnswer;
    // The second PDF whose opening triggers the question.
    const fs::path other = folder.filePath("other.pdf").toStdString();
    ASSERT_TRUE(veltrane::testing::writeFile(QString::fromStdString(other.string()), tenPagePdf()));
    // Whether the window is closed or another PDF opened, the answer, whether the save panel is
    // accepted, and whether everything stays as it was.
    struct Case {
        const char* name;
        bool closing;  // else another PDF is opened
        UnsavedInkAnswer answer;
        bool savePanelAccepted;
        bool kept;  // all stays as it was
    };
    const Case cases[] = {
        {"open, Cancel", false, UnsavedInkAnswer::cancel, true, true},
        {"open, Save", false, UnsavedInkAnswer::save, true, false},
        {"open, Save called off in the panel", false, UnsavedInkAnswer::save, false, true},
        {"open, Don't Save", false, UnsavedInkAnswer::dontSave, true, false},
        {"close, Cancel", true, UnsavedInkAnswer::cancel, true, true},
        {"close, Save", true, UnsavedInkAnswer::save, true, false},
        {"close, Don't Save", true, UnsavedInkAnswer::dontSave, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path saved = folder.filePath("Annotated-doc.pdf").toStdString();
        // Cleared so each case's save starts with no earlier file.
        fs::remove(saved);
        // Reloading doc.pdf over a previous case's unsaved ink must ask without blocking; Don't
        // Save lets that ink go.
        answer = UnsavedInkAnswer::dontSave;
        loadPdf("doc.pdf", tenPagePdf());
        // Shown again, since closing cases leave the window hidden.
        workspace->show(QGuiApplication::screens().back());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30000));
        asked.clear();
        proposedPaths.clear();
        const auto document = workspace->pdfView().document();
        veltrane::testing::mouseDrag(workspace->pdfView().viewport(), {{300, 200}, {340, 230}, {400, 260}});
        ASSERT_TRUE(workspace->unsavedInk().hasUnsavedInk());
        const std::size_t inkBefore = document->ink(0).size();
        answer = c.answer;
        // A path the panel will return, or nullopt when it is called off.
        savePath = c.savePanelAccepted ? std::optional<QString>(QString::fromStdString(saved.string())) : std::nullopt;

        if (c.closing)
            window->close();
        else
            workspace->loadPDF(other);

        // Exactly one question per case, always about doc.pdf.
        EXPECT_EQ(asked, std::vector<QString>{QStringLiteral("doc.pdf")});
        // A window closed keeps a saved document for its next showing.
        const bool documentStays = c.kept || (c.closing && c.answer == UnsavedInkAnswer::save);
        EXPECT_EQ(workspace->pdfView().document() == document, documentStays);
        // A close with Don't Save drops the document entirely.
        if (c.closing && c.answer == UnsavedInkAnswer::dontSave) {
            EXPECT_EQ(workspace->pdfView().document(), nullptr);
        }
        if (c.kept) {
            EXPECT_EQ(document->ink(0).size(), inkBefore);
            EXPECT_TRUE(findButton(window, QStringLiteral("Undo"))->isEnabled());
            EXPECT_TRUE(workspace->unsavedInk().hasUnsavedInk());
            EXPECT_EQ(window->isVisible(), true);
            EXPECT_EQ(window->windowTitle(), QStringLiteral("doc.pdf — Veltrane Annotation"));
        }
        if (c.answer == UnsavedInkAnswer::save) {
            // Save always proposes "Annotated-doc.pdf" beside the original; the file exists only
            // if the panel was accepted.
            EXPECT_EQ(proposedPaths, std::vector<QString>{folder.filePath("Annotated-doc.pdf")});
            EXPECT_EQ(fs::exists(saved), c.savePanelAccepted);
        }
        if (c.closing) {
            EXPECT_EQ(window->isVisible(), c.kept);
        }
    }
    // Without unsaved ink nothing is asked: a fresh document, saved ink, and
    // the whiteboard's ink, which is never saved.
    asked.clear();
    // Cancel here would leave the test's state visibly stuck if any question were asked.
    answer = UnsavedInkAnswer::cancel;
    loadPdf("doc.pdf", tenPagePdf());
    // doc.pdf is fresh with no ink, so opening other.pdf asks nothing.
    workspace->loadPDF(other);
    workspace->setMode(Mode::whiteboard);
    // Whiteboard ink is never saved, so closing with it asks nothing either.
    veltrane::testing::mouseDrag(&workspace->whiteboardView(), {{300, 200}, {340, 230}});
    window->close();
    EXPECT_TRUE(asked.empty());
}

// A tablet photo that comes while the shown PDF has unsaved ink is removed
// only once it is shown: an answer that keeps the PDF (Cancel, a save panel
// called off, a save that fails) keeps the photo in the import folder too,
// and the status line says where.
TEST_F(WorkspaceTest, ATabletPhotoIsRemovedOnlyOnceShown) {
    using veltrane::annotation::UnsavedInkAnswer;
    // A photo arriving over unsaved PDF ink asks first. It is removed only once shown; every
    // answer that keeps the PDF keeps the photo, and the status line gives its path.
    const auto imports = veltrane::app::tabletImportDirectory();
    ASSERT_TRUE(imports);
    const fs::path photo = *imports / "p1.png";
    const QString kept = QStringLiteral("Tablet photo kept at ") + QString::fromStdString(photo.string());
    const fs::path saved = folder.filePath("Annotated-doc.pdf").toStdString();
    // A file inside a folder that does not exist, so that save fails.
    const fs::path unwritable = folder.filePath("no such folder/Annotated-doc.pdf").toStdString();
    struct Case {
        const char* name;
        UnsavedInkAnswer answer;
        std::optional<fs::path> savePath;
        bool shown;
    };
    const Case cases[] = {
        {"Cancel", UnsavedInkAnswer::cancel, saved, false},
        {"Save called off in the panel", UnsavedInkAnswer::save, std::nullopt, false},
        {"Save that fails", UnsavedInkAnswer::save, unwritable, false},
        {"Save", UnsavedInkAnswer::save, saved, true},
        {"Don't Save", UnsavedInkAnswer::dontSave, saved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(saved);
        // Lets any earlier ink go without a question when doc.pdf is reloaded.
        answer = UnsavedInkAnswer::dontSave;
        loadPdf("doc.pdf", tenPagePdf());
        const auto document = workspace->pdfView().document();
        veltrane::testing::mouseDrag(workspace->pdfView().viewport(), {{300, 200}, {340, 230}, {400, 260}});
        ASSERT_TRUE(workspace->unsavedInk().hasUnsavedInk());
        const std::size_t ink = document->ink(0).size();
        // Written again each case, since shown cases remove it.
        ASSERT_TRUE(writePng(photo, 64, 48));
        asked.clear();
        answer = c.answer;
        savePath = c.savePath ? std::optional<QString>(QString::fromStdString(c.savePath->string())) : std::nullopt;

        workspace->importImage(photo);

        EXPECT_EQ(asked, std::vector<QString>{QStringLiteral("doc.pdf")});
        EXPECT_EQ(fs::exists(photo), !c.shown);
        if (c.shown) {
            EXPECT_NE(workspace->pdfView().document(), document);
            EXPECT_EQ(workspace->pdfView().document()->pageCount(), 1);
            EXPECT_EQ(window->windowTitle(), QStringLiteral("Tablet Photo — Veltrane Annotation"));
            EXPECT_TRUE(showsLabel(window, QStringLiteral("Tablet photo")));
            // A saved file exists only when the answer was Save.
            EXPECT_EQ(fs::exists(saved), c.answer == UnsavedInkAnswer::save);
            continue;
        }
        EXPECT_EQ(workspace->pdfView().document(), document);
        EXPECT_EQ(document->ink(0).size(), ink);
        EXPECT_TRUE(findButton(window, QStringLiteral("Undo"))->isEnabled());
        EXPECT_TRUE(workspace->unsavedInk().hasUnsavedInk());
        EXPECT_EQ(window->windowTitle(), QStringLiteral("doc.pdf — Veltrane Annotation"));
        bool said = false;
        for (auto* label : window->findChildren<QLabel*>()) {
            const QString text = label->text();
            // After a failed save, the status joins the save error and the kept-at message with "
            // — "; otherwise only the kept-at message shows.
            if (c.savePath == unwritable)
                said = said || (text.startsWith(QStringLiteral("Could not save the PDF: ")) &&
                                text.endsWith(QStringLiteral(" — ") + kept));
            else
                said = said || text == kept;
        }
        EXPECT_TRUE(said);
    }
}

// The question is modal, but the sender's lines still arrive under it: a
// photo that comes then asks nothing more and stays in the import folder.
TEST_F(WorkspaceTest, APhotoThatComesWhileTheQuestionIsOpenIsKept) {
    using veltrane::annotation::UnsavedInkAnswer;
    // While the first question is open, a second photo arrives. It asks no question of its own and
    // stays in the folder; the first is shown.
    const auto imports = veltrane::app::tabletImportDirectory();
    ASSERT_TRUE(imports);
    const fs::path first = *imports / "p1.png";
    const fs::path second = *imports / "p2.png";
    ASSERT_TRUE(writePng(first, 64, 48));
    ASSERT_TRUE(writePng(second, 32, 24));
    loadPdf("doc.pdf", tenPagePdf());
    veltrane::testing::mouseDrag(workspace->pdfView().viewport(), {{300, 200}, {340, 230}, {400, 260}});
    int questions = 0;
    workspace->unsavedInk().setPrompts(
        [&](QWidget*, const QString&) {
            // Only the first question starts the nested import, so a second question would show as
            // `questions` 2.
            if (++questions == 1) workspace->importImage(second);
            return UnsavedInkAnswer::dontSave;
        },
        [](QWidget*, const QString&) { return std::optional<QString>(); });

    workspace->importImage(first);

    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    ASSERT_TRUE(workspace->pdfView().document());
    // Shown width 64 is the first photo's (64 × 48), not the second's 32.
    EXPECT_DOUBLE_EQ(workspace->pdfView().document()->boxes(0).shownWidth(), 64);  // the first photo
}

// A stroke changes no sidebar control's look: only a change of what they
// show (a tool, the mode) restyles them.
TEST_F(WorkspaceTest, DrawingRestylesNoSidebarControl) {
    loadPdf("doc.pdf", tenPagePdf());
    // Counts style changes on the sidebar controls; returning false lets every event through.
    class StyleCounter : public QObject {
    public:
        int changes = 0;

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::StyleChange) ++changes;
            return false;
        }
    } counter;
    QWidget* sidebar = window->findChild<QWidget*>(QStringLiteral("AnnotationSidebar"));
    ASSERT_NE(sidebar, nullptr);
    const auto buttons = sidebar->findChildren<QPushButton*>();
    for (QPushButton* button : buttons) button->installEventFilter(&counter);
    // Five strokes, each 20 pixels lower than the last.
    for (int stroke = 0; stroke < 5; ++stroke)
        veltrane::testing::mouseDrag(workspace->pdfView().viewport(),
                                     {{300.0, 200.0 + 20 * stroke}, {340.0, 230.0 + 20 * stroke}});
    // Undo changes what is drawn, not the controls' look.
    workspace->undo();
    EXPECT_EQ(counter.changes, 0);
    // Tool 1, the pencil, flips the pen's and the pencil's controls, which must restyle them.
    workspace->setPenTool(1);  // the pen's and the pencil's controls flip
    EXPECT_GT(counter.changes, 0);
}

// Moving the colour dialog's current colour changes the pen colour at once, in the views and in a
// report.
TEST_F(WorkspaceTest, TheColourWellSetsThePenColour) {
    findButton(window, QStringLiteral("Ink color"))->click();
    // The first colour dialog found under the window.
    QColorDialog* dialog = window->findChild<QColorDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(eventually([&] { return dialog->isVisible(); }));
    reports.clear();
    dialog->setCurrentColor(QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(workspace->selectedPenColor(), 0x123456);
    EXPECT_EQ(workspace->pdfView().penColor(), QColor(0x12, 0x34, 0x56));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().color, 0x123456);
    dialog->hide();
}

namespace {

// The application with its main window, the sender's input a pipe.
class BridgeTest : public ::testing::Test {
protected:
    // The real application and its main window, with the sender's input sent into a pipe that
    // `lines()` reads back after the test.
    void SetUp() override {
        // Cleared and synced so stored state from an earlier test cannot reach this one.
        veltrane::app::appSettings().clear();
        veltrane::app::appSettings().sync();
        veltrane::l10n::Localizer::install(veltrane::app::makeAppLocalizer());
        ::setenv("VELTRANE_DECK_PORT", std::to_string(veltrane::testing::freeLoopbackPort()).c_str(), 1);
        ASSERT_EQ(::pipe(pipe_), 0);
        delegate = std::make_unique<veltrane::app::AppDelegate>();
        delegate->applicationDidFinishLaunching();
    }
    // The delegate goes first, so no writer call can reach the pipe after its ends are closed.
    void TearDown() override {
        delegate.reset();
        ::close(pipe_[0]);
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }

    // Each line the application sends is written whole into the pipe. A short write fails the
    // assertion inside the writer.
    void connectSender() {
        const int fd = pipe_[1];
        delegate->setSenderInputWriter([fd](std::string_view line) {
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        });
    }
    // Every line written so far.
    std::vector<std::string> lines() {
        ::close(pipe_[1]);
        pipe_[1] = -1;
        std::string all;
        char buffer[4096];
        // Reads until `read` returns 0 at end of file, or a negative value on error.
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> result;
        // Splits on newlines; a last piece without one is dropped.
        for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            result.push_back(all.substr(start, end - start));
        return result;
    }

    std::unique_ptr<veltrane::app::AppDelegate> delegate;
    int pipe_[2] = {-1, -1};
};

}  // namespace

TEST_F(BridgeTest, TheMainWindowButtonOpensTheWorkspaceWithTheStoredState) {
    // The stored pen state that opening the workspace applies to it.
    auto& state = delegate->annotationHost().storedPen();
    state.inkEnabled = false;
    state.color = 0x00FF00;
    // 0.55 points goes out in tenths as 6 (5.5 rounded).
    state.width = 0.55;
    state.tool = 3;
    state.eraserEnabled = false;
    connectSender();
    // The main window's annotation control, pressed as a user would.
    QPushButton* button = delegate->window()->views().annotationButton;
    ASSERT_NE(button, nullptr);
    button->click();
    AnnotationWorkspace* workspace = delegate->annotationWorkspace();
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(workspace->window(), 30000));
    EXPECT_EQ(workspace->window()->windowTitle(), QStringLiteral("Infinite Whiteboard — Veltrane Annotation"));
    EXPECT_EQ(workspace->selectedPenColor(), 0x00FF00);
    EXPECT_DOUBLE_EQ(workspace->pdfView().penWidth(), 0.55);
    EXPECT_EQ(rawValue(workspace->whiteboardView().penTool()), 3);
    // The tool setter turned ink on, and the stored state followed.
    EXPECT_TRUE(workspace->pdfView().inkEnabled());
    EXPECT_TRUE(state.inkEnabled);

    // The window loses key: one more line, with ink mode 2.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 30000));
    const std::vector<std::string> written = lines();
    // Six or more lines: one per setter, one for the tool turning ink on, and one on becoming key.
    ASSERT_GE(written.size(), 6u);  // five setters, the tool's ink switch, becoming key
    // Before the window shows: ink mode 2; the stored colour survives the
    // first report, which carries the workspace's own.
    EXPECT_EQ(written.front(), "ANNOTATION_STATE 2 0 0 FF3B30 30");
    // The line after the stored state is applied while key: tool 3, eraser 0, green, 6 tenths.
    EXPECT_NE(std::find(written.begin(), written.end(), "ANNOTATION_STATE 0 3 0 00FF00 6"), written.end());
    // The last line, after the window loses key, carries 2 in the first field with the same pen.
    EXPECT_EQ(written.back(), "ANNOTATION_STATE 2 3 0 00FF00 6");
}

// The menu's Quit asks about the PDF's unsaved ink: "Cancel" calls the quit
// off with the document, its ink and its undo as they were.
TEST_F(BridgeTest, QuitAsksAboutUnsavedPdfInkAndCancelKeepsItAll) {
    using veltrane::annotation::UnsavedInkAnswer;
    // Opened by the delegate, as the main window's control would.
    delegate->openAnnotationWorkspace(false);
    AnnotationWorkspace* workspace = delegate->annotationWorkspace();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(workspace->window(), 30000));
    // The first question is answered Cancel and the second Don't Save; a third would go past the
    // vector's end and `at` would throw.
    const std::vector<UnsavedInkAnswer> answers = {UnsavedInkAnswer::cancel, UnsavedInkAnswer::dontSave};
    std::size_t asks = 0;
    workspace->unsavedInk().setPrompts([&](QWidget*, const QString&) { return answers.at(asks++); },
                                       [](QWidget*, const QString&) { return std::optional<QString>(); });
    veltrane::testing::TempDirectory folder;
    const fs::path doc = folder.path() / "doc.pdf";
    ASSERT_TRUE(veltrane::testing::writeFile(QString::fromStdString(doc.string()), tenPagePdf()));
    workspace->loadPDF(doc);
    const auto document = workspace->pdfView().document();
    ASSERT_NE(document, nullptr);
    veltrane::testing::mouseDrag(workspace->pdfView().viewport(), {{300, 200}, {340, 230}, {400, 260}});
    const std::size_t ink = document->ink(0).size();
    ASSERT_GT(ink, 0u);
    QAction* quit = nullptr;
    for (QAction* action : delegate->window()->findChildren<QAction*>())
        if (action->text() == QStringLiteral("Quit Veltrane")) quit = action;
    ASSERT_NE(quit, nullptr);
    // A running deck runtime stands for an application still running; it goes null once the quit
    // has gone through.
    ASSERT_NE(delegate->controlDeckPanel().runtime(), nullptr);

    quit->trigger();
    EXPECT_EQ(asks, 1u);
    EXPECT_EQ(workspace->pdfView().document(), document);
    EXPECT_EQ(document->ink(0).size(), ink);
    // The undo history stays with the canvas.
    EXPECT_TRUE(workspace->pdfView().canvas().canUndo());
    EXPECT_NE(delegate->controlDeckPanel().runtime(), nullptr) << "the quit went on";

    quit->trigger();  // "Don't Save"
    EXPECT_EQ(asks, 2u);
    EXPECT_EQ(delegate->controlDeckPanel().runtime(), nullptr) << "the quit was called off";
}

// Each state change and each opening sends one line. A rejected setter sends none, and without a
// writer the stored state still follows the workspace.
TEST_F(BridgeTest, StateLinesFollowTheKeyWindowAndTheWorkspaceReports) {
    delegate->openAnnotationWorkspace(false);
    AnnotationWorkspace* workspace = delegate->annotationWorkspace();
    ASSERT_TRUE(QTest::qWaitForWindowActive(workspace->window(), 30000));
    connectSender();
    // The first line: current state, red, 3.0 points.
    delegate->sendAnnotationState();
    // 12.01 is outside the width range, so no line follows it.
    workspace->setPenWidth(12.01);  // ignored: no line
    workspace->setPenColor(0x0000FF);
    // Opening again re-applies the (now blue) stored state; the same window.
    delegate->openAnnotationWorkspace(false);
    EXPECT_EQ(delegate->annotationWorkspace(), workspace);
    const std::vector<std::string> written = lines();
    ASSERT_GE(written.size(), 7u);
    EXPECT_EQ(written[0], "ANNOTATION_STATE 0 0 0 FF3B30 30");
    EXPECT_EQ(written[1], "ANNOTATION_STATE 0 0 0 0000FF 30");
    // Every line after the colour change carries blue.
    for (std::size_t i = 2; i < written.size(); ++i) EXPECT_EQ(written[i], "ANNOTATION_STATE 0 0 0 0000FF 30") << i;
    // Without a writer nothing is sent and nothing fails.
    delegate->setSenderInputWriter({});
    delegate->sendAnnotationState();
    workspace->setPenColor(0x123456);
    EXPECT_EQ(delegate->annotationHost().storedPen().color, 0x123456);
}

namespace {

// The managed display through the scripted stand-in for its helper, which
// names the X server's own output: the pulse and the workspace go to its screen.
class ManagedScreenTest : public ::testing::Test {
protected:
    // The application runs with scripted helper programs, and the managed display names the X
    // server's first output. The pulse window and the workspace sit on that screen while it
    // exists.
    void SetUp() override {
        veltrane::app::appSettings().clear();
        veltrane::l10n::Localizer::install(veltrane::app::makeAppLocalizer());
        const std::filesystem::path resources = resources_.path();
        // The shipped string tables are linked into a resources folder of this test's own.
        for (const char* table : {"en.lproj", "zh-Hans.lproj"})
            std::filesystem::create_directory_symlink(std::filesystem::path(VELTRANE_SHIPPED_RESOURCES) / table,
                                                      resources / table);
        // Scripted helpers stand in for the programs the application starts from its resources
        // folder.
        std::filesystem::create_symlink(FAKE_SENDER, resources / "VeltraneSender");
        std::filesystem::create_symlink(FAKE_OSTREVEL, resources / "Ostrevel");
        environment_.set("VELTRANE_RESOURCES", resources.string());
        environment_.set("FAKE_SENDER_DIR", helper_.path().string());
        environment_.set("VELTRANE_DECK_PORT", std::to_string(veltrane::testing::freeLoopbackPort()));
        // The "displays" file the scripted sender reads.
        std::ofstream(helper_.path() / "displays") << "1: Main\n";
        const auto outputs = veltrane::display::ScreenOutputs::list();
        ASSERT_TRUE(outputs && !outputs->empty());
        output_ = outputs->front();
        // The id of the X server's first output, so the managed display found is that existing
        // screen.
        std::ofstream(helper_.path() / "ostrevel-id") << output_.id;
        delegate = std::make_unique<veltrane::app::AppDelegate>();
        // Environment, resources and helper files are all ready before the application starts.
        delegate->applicationDidFinishLaunching();
    }
    // Dropped before the temporary folders and environment, which outlive it as members declared
    // earlier.
    void TearDown() override { delegate.reset(); }

    veltrane::testing::TempDirectory resources_, helper_;
    veltrane::testing::ScopedEnvironment environment_;
    veltrane::display::ScreenOutput output_;
    std::unique_ptr<veltrane::app::AppDelegate> delegate;
};

}  // namespace

// No managed screen exists before the virtual display starts or after it stops. While it runs, the
// pulse and the workspace sit on its screen.
TEST_F(ManagedScreenTest, PulseAndWorkspaceSitOnTheManagedScreenWhileItExists) {
    EXPECT_EQ(delegate->managedScreen(), nullptr);
    delegate->startVirtualDisplay();
    ASSERT_TRUE(eventually([&] { return delegate->state().virtualDisplayReady; }));
    EXPECT_EQ(delegate->state().managedDisplayID, output_.id);
    QScreen* screen = delegate->managedScreen();
    ASSERT_NE(screen, nullptr);
    // The managed screen is the output named by the helper's id, matched by connector name.
    EXPECT_EQ(screen->name().toStdString(), output_.connector);

    QWidget* pulse = delegate->compositorPulseWindow();
    ASSERT_NE(pulse, nullptr);
    ASSERT_TRUE(eventually([&] { return pulse->isVisible() && pulse->windowHandle()->isExposed(); }));
    const QRect frame = screen->geometry();
    // A 2 × 2 pulse in the screen's bottom-right corner: on a 1400 × 1000 screen, right() is 1399,
    // so x = 1398 and y = 998.
    EXPECT_EQ(pulse->geometry(), QRect(frame.right() - 1, frame.bottom() - 1, 2, 2));
    // Input passes through the pulse to whatever lies under it.
    EXPECT_TRUE(pulse->windowFlags().testFlag(Qt::WindowTransparentForInput));
    // Both colours show in turn.
    for (const QColor& colour : {QColor(Qt::white), QColor(Qt::black), QColor(Qt::white)})
        EXPECT_TRUE(eventually([&] { return pulse->palette().color(QPalette::Window) == colour; }));

    delegate->openAnnotationWorkspace(false);
    ASSERT_NE(delegate->annotationWorkspace(), nullptr);
    QWidget* workspace = delegate->annotationWorkspace()->window();
    ASSERT_TRUE(eventually([&] { return workspace->isVisible(); }));
    // Opened while the managed screen exists, the workspace goes to that screen.
    EXPECT_EQ(workspace->screen(), screen);

    delegate->stopVirtualDisplay();
    // The pulse is gone as soon as the stop is asked for.
    EXPECT_EQ(delegate->compositorPulseWindow(), nullptr);
    // The scripted helper writes "ostrevel-ended" once it has been stopped.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(helper_.path() / "ostrevel-ended"); }));
    ASSERT_TRUE(eventually([&] { return !delegate->state().virtualDisplayRunning; }));
    EXPECT_EQ(delegate->managedScreen(), nullptr);
}
