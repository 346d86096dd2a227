#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "annotation/PdfInkDocument.h"
#include "annotation/PdfPageLayout.h"
#include "tests/annotation/PdfFixtures.h"

using namespace veltrane::annotation;
using namespace veltrane::testing;

namespace {

// Scroll bars without a widget: values kept within their ranges, as Qt's
// are. The view tells its layout of a scroll; here the test does.
class FakeScrollArea : public PdfPageLayout::ScrollArea {
public:
    QSize size{416, 300};
    int values[2] = {0, 0};
    int maxima[2] = {0, 0};

    QSize viewportSize() const override { return size; }
    int value(Qt::Orientation o) const override { return values[index(o)]; }
    int minimum(Qt::Orientation) const override { return 0; }
    int maximum(Qt::Orientation o) const override { return maxima[index(o)]; }
    void setValue(Qt::Orientation o, int value) override { values[index(o)] = std::clamp(value, 0, maxima[index(o)]); }
    void setRange(Qt::Orientation o, int maximum) override {
        maxima[index(o)] = maximum;
        setValue(o, values[index(o)]);
    }
    void update() override {}

private:
    static int index(Qt::Orientation o) { return o == Qt::Horizontal ? 0 : 1; }
};

std::shared_ptr<PdfInkDocument> documentOf(const std::vector<TestPage>& pages) {
    auto opened = PdfInkDocument::fromBytes(QByteArray::fromStdString(makePdf(pages)));
    return std::get<std::shared_ptr<PdfInkDocument>>(opened);
}

}  // namespace

TEST(PdfPageLayout, PagesStackFittedAndTheLastPageIsCurrentWhereTheViewStopsShort) {
    // Three 200 x 100 pages in a 416-pixel-wide viewport: fitted at 2.0,
    // 200 pixels high with 8-pixel margins, 632 pixels in all.
    TestPage page;
    page.mediaBox = {0, 0, 200, 100};
    const auto document = documentOf({page, page, page});
    FakeScrollArea area;
    PdfPageLayout layout(area);
    std::vector<double> scales;
    std::vector<int> pages;
    layout.setOnScaleChanged([&](double scale) { scales.push_back(scale); });
    layout.setOnCurrentPageChanged([&](int current) { pages.push_back(current); });
    layout.setDocument(document.get());

    EXPECT_EQ(scales, std::vector<double>{2.0});
    EXPECT_EQ(layout.pageRect(1), QRectF(8, 216, 400, 200));
    EXPECT_EQ(area.maximum(Qt::Vertical), 632 - 300);
    EXPECT_EQ(layout.currentPage(), 0);
    EXPECT_EQ(layout.pageAt({100, 300}, false), 1);
    EXPECT_EQ(layout.pageAt({100, 300}, true), 1);
    EXPECT_EQ(layout.pageAt({100, 212}, false), std::nullopt);  // between pages
    EXPECT_EQ(layout.pageAt({100, 212}, true), 0);

    // The last page's top cannot reach the view's top: it is current all
    // the same, until the view moves.
    layout.goToPage(2);
    EXPECT_EQ(area.value(Qt::Vertical), 332);
    EXPECT_EQ(layout.currentPage(), 2);
    area.setValue(Qt::Vertical, 331);
    layout.updateCurrentPage();
    EXPECT_EQ(layout.currentPage(), 1);
    EXPECT_EQ(pages, (std::vector<int>{0, 2, 1}));
}

TEST(PdfPageLayout, TurnedPagesMapTheirCropBoxCornerWhereTheTurnPutsIt) {
    // A 300 x 200 crop box away from the origin: its top left corner (page
    // space, y up) shows at the shown page's top left when unturned, and
    // turns clockwise with the page.
    struct Case {
        int rotation;
        QPointF corner;  // where (100, 250) shows, relative to the page's rectangle
    };
    for (const Case& c : {Case{0, {0, 0}}, Case{90, {200, 0}}, Case{180, {300, 200}}, Case{270, {0, 300}}}) {
        SCOPED_TRACE(c.rotation);
        TestPage page;
        page.mediaBox = {0, 0, 600, 600};
        page.cropBox = PdfBox{100, 50, 400, 250};
        page.rotation = c.rotation;
        const auto document = documentOf({page});
        FakeScrollArea area;
        PdfPageLayout layout(area);
        layout.setDocument(document.get());
        layout.setScaleFactor(1.0);
        const QRectF rect = layout.pageRect(0);
        const bool sideways = c.rotation % 180 != 0;
        EXPECT_EQ(rect.size(), sideways ? QSizeF(200, 300) : QSizeF(300, 200));
        const QPointF shown = layout.viewportPoint(0, {100, 250}) - rect.topLeft();
        EXPECT_NEAR(shown.x(), c.corner.x(), 1e-9);
        EXPECT_NEAR(shown.y(), c.corner.y(), 1e-9);
        const InkPoint back = layout.pagePoint(0, layout.viewportPoint(0, {180, 120}));
        EXPECT_NEAR(back.x, 180, 1e-9);
        EXPECT_NEAR(back.y, 120, 1e-9);
    }
}
