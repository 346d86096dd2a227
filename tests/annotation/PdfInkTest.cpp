/*
 * Tests the ink model and its PDF storage end to end: InkHistory's undo, redo and clean state, hit
 * testing of strokes, reading other programs' ink within caps, writing ink back while keeping
 * annotations it could not read, and opening documents and images. Most of the file checks
 * savePdfInk's handling of the target path: symbolic links and chains of them, who owns each link,
 * second hard-link names, names swapped after they are judged, permission bits and temporaries
 * left by earlier saves. PDFs come from makePdf and the builders in PdfObjects.h, and results are
 * checked with qpdf and cmp. Tests that need files of another user skip unless run as root, and
 * several run the save in a forked child that has dropped to another user.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "annotation/PdfInk.h"
#include "annotation/PdfInkDocument.h"
#include "annotation/PdfInkFile.h"
#include "platform/system/ChosenFile.h"
#include "tests/annotation/PdfFixtures.h"
#include "tests/annotation/PdfObjects.h"
#include "tests/support/DiskFaults.h"
#include "tests/support/HardLinksSetting.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::annotation;
using namespace veltrane::testing;

namespace {

// A straight stroke made of a move to from and a line to to.
InkAnnotation lineInk(InkPoint from, InkPoint to, double width) {
    InkAnnotation ink;
    ink.width = width;
    ink.paths.push_back({{InkElement::Kind::move, from, {}, {}}, {InkElement::Kind::line, to, {}, {}}});
    return ink;
}

// One page with one short line of ink.
std::vector<PageInk> oneLineOfInk() {
    std::vector<PageInk> ink(1);
    ink[0].push_back(std::make_shared<InkAnnotation>(lineInk({1, 1}, {2, 2}, 1)));
    return ink;
}

// Another local user (nobody, unless that is the user) and the name a refusal calls them by.
struct OtherUser {
    uid_t uid;
    std::string called;
};

OtherUser otherUser() {
    // 65534 unless the test already runs as that, then 65533, so the other user is never the one
    // running the test.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const passwd* account = ::getpwuid(other);
    const std::string number = "uid " + std::to_string(other);
    // Gives "name, uid N" when the account exists and just "uid N" when it doesn't; refusals are
    // searched for this text in parentheses.
    return {other, account ? std::string(account->pw_name) + ", " + number : number};
}

}  // namespace

TEST(InkHistoryTest, PerformedStepsChangeTheirPageAndRecordTheirOpposite) {
    const auto own = std::make_shared<InkAnnotation>(lineInk({0, 0}, {10, 0}, 1));
    const auto foreign = std::make_shared<InkAnnotation>(lineInk({0, 5}, {10, 5}, 1));
    // Equal contents, another object: only identity decides what is taken off.
    const auto twin = std::make_shared<InkAnnotation>(*own);
    PageInk page = {foreign, own, twin};
    // Only page 0 exists; any other index gives null, which the step for page 7 further down
    // depends on.
    const InkHistory::PageLookup pages = [&](int index) { return index == 0 ? &page : nullptr; };
    InkHistory history;
    // The false flag makes this a stroke that was added, so its undo takes own off the page and
    // its redo puts it back.
    history.record({{own}, 0, false, "Ink Stroke"});
    EXPECT_EQ(history.undoActionName(), "Ink Stroke");
    EXPECT_EQ(page.size(), 3u) << "recording changes nothing";

    ASSERT_TRUE(history.undo(pages));
    // own is taken off and twin, equal in content, stays: removal goes by pointer.
    EXPECT_EQ(page, (PageInk{foreign, twin}));
    EXPECT_FALSE(history.canUndo());
    ASSERT_TRUE(history.canRedo());
    EXPECT_EQ(history.redoActionName(), "Ink Stroke");
    ASSERT_TRUE(history.redo(pages));
    // Redo appends own at the end rather than back between foreign and twin.
    EXPECT_EQ(page, (PageInk{foreign, twin, own}));
    EXPECT_EQ(history.undoActionName(), "Ink Stroke");
    EXPECT_FALSE(history.canRedo());

    // An erasure's undo puts the ink back; its redo takes it off again.
    page = {foreign};
    // Recording applies nothing, so the page is first set to how it looks after the erasure; the
    // true flag makes undo put the ink back.
    history.record({{own, twin}, 0, true, "Erase Ink"});
    EXPECT_EQ(history.undoCount(), 2u);
    ASSERT_TRUE(history.undo(pages));
    // The erased annotations come back after foreign, in the order they were recorded.
    EXPECT_EQ(page, (PageInk{foreign, own, twin}));
    ASSERT_TRUE(history.redo(pages));
    EXPECT_EQ(page, (PageInk{foreign}));

    // A new step forgets what could be redone.
    ASSERT_TRUE(history.undo(pages));
    ASSERT_TRUE(history.canRedo());
    history.record({{foreign}, 0, true, "Clear Page Ink"});
    EXPECT_FALSE(history.canRedo());
    // Two steps: the redone stroke and the new clearing, the undone erasure having been dropped.
    EXPECT_EQ(history.undoCount(), 2u);

    // A step of a page that is gone is used up, changes nothing and leaves no opposite.
    history.record({{own}, 7, false, "Ink Stroke"});
    const PageInk before = page;
    // The lookup gives null for page 7, yet undo still reports true because the step is spent.
    ASSERT_TRUE(history.undo(pages));
    EXPECT_EQ(page, before);
    EXPECT_FALSE(history.canRedo());

    history.removeAllActions();
    // With every step removed, undo and redo report false.
    EXPECT_FALSE(history.undo(pages));
    EXPECT_FALSE(history.redo(pages));
}

// The ink is clean at the step last saved: undo and redo back there make it
// so again; a new step after undoing past it leaves it out of reach.
TEST(InkHistoryTest, TheSavedStepIsCleanUntilItCannotBeReachedAgain) {
    PageInk page;
    const InkHistory::PageLookup pages = [&](int) { return &page; };
    // Each call makes a new annotation, so no two recorded steps share one.
    auto stroke = [] { return InkChange{{std::make_shared<InkAnnotation>()}, 0, false, "Ink Stroke"}; };
    InkHistory history;
    EXPECT_TRUE(history.isClean());
    history.record(stroke());
    EXPECT_FALSE(history.isClean());
    // The clean point is set after one step.
    history.setClean();
    EXPECT_TRUE(history.isClean());
    history.record(stroke());
    EXPECT_FALSE(history.isClean());
    ASSERT_TRUE(history.undo(pages));
    // One step again, the depth at which setClean was called.
    EXPECT_TRUE(history.isClean());
    ASSERT_TRUE(history.undo(pages));
    // No steps: further back than the save, so not clean.
    EXPECT_FALSE(history.isClean());
    ASSERT_TRUE(history.redo(pages));
    EXPECT_TRUE(history.isClean());
    ASSERT_TRUE(history.undo(pages));
    history.record(stroke());  // the saved step can be redone no more
    EXPECT_FALSE(history.isClean());
    ASSERT_TRUE(history.undo(pages));
    // Back to no steps, still short of the step that was saved.
    EXPECT_FALSE(history.isClean());
    history.removeAllActions();  // a new document is as it was opened
    EXPECT_TRUE(history.isClean());
}

TEST(InkHitTest, ReachIsRadiusPlusHalfTheWidth) {
    const InkAnnotation ink = lineInk({100, 100}, {200, 100}, 2.0);
    struct Case {
        InkPoint point;
        double radius;
        bool hit;
    };
    // The segment is 2 wide, so its reach is radius + 1: with radius 7 a point counts within 8 of
    // the segment, 107.9 hits and 108.1 misses.
    const Case cases[] = {
        {{150, 107.9}, 7, true},     // beside the segment: 7 + 1
        {{150, 108.1}, 7, false},
        {{92.1, 100}, 7, true},      // beyond its end, round
        {{94, 106}, 7, false},       // the corner of the grown bounds is not the segment
        {{150, 100}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point.y);
        EXPECT_EQ(inkAnnotationIntersects(ink, c.point, c.radius), c.hit) << c.point.x << ", " << c.point.y;
    }
    InkAnnotation dot;
    dot.width = 1;
    dot.paths.push_back({{InkElement::Kind::move, {10, 10}, {}, {}}});
    // A single move element is a dot: width 1 and radius 3 reach 3.5, so 3.4 away hits and 3.6
    // misses.
    EXPECT_TRUE(inkAnnotationIntersects(dot, {10, 13.4}, 3));
    EXPECT_FALSE(inkAnnotationIntersects(dot, {10, 13.6}, 3));
    // A curve is tested along its course, not its chord.
    InkAnnotation curve;
    curve.width = 0;
    curve.paths.push_back(
        {{InkElement::Kind::move, {0, 0}, {}, {}}, {InkElement::Kind::cubic, {100, 0}, {0, 100}, {100, 100}}});
    EXPECT_TRUE(inkAnnotationIntersects(curve, {50, 75}, 1));
    // (50, 1) is one point from the chord but far from the curve, and width 0 adds no reach.
    EXPECT_FALSE(inkAnnotationIntersects(curve, {50, 1}, 1));
}

TEST(PdfInkFileTest, ReadsForeignInkWithinTheCaps) {
    const double huge = 1.0e7;
    std::vector<double> many;
    // 120,000 points, 240,000 numbers in all, far more than an annotation may keep.
    for (int i = 0; i < 120'000; ++i) many.insert(many.end(), {static_cast<double>(i % 500), 300.0});
    const std::string pdf = makePdf({{}}, [&](QPDF& q, int, QPDFObjectHandle& annots) {
        annots.appendItem(foreignInk(q, {{10, 20, 30, 40}}, {0.5}, 3));               // 0 gray
        // Pairs are (huge, 5) and (1, 2); the trailing 3 has no partner and the second path is
        // empty, so only (1, 2) survives.
        annots.appendItem(foreignInk(q, {{huge, 5, 1, 2, 3}, {}}, {0, 0, 0, 1}, -4));  // 1 huge point skipped, odd tail
        annots.appendItem(foreignInk(q, {{huge, huge}}));                               // 2 nothing usable
        annots.appendItem(foreignInk(q, {many}, {1, 0, 0}, 1e9));                       // 3 capped
        QPDFObjectHandle border = foreignInk(q, {{1, 1, 2, 2}});
        border.removeKey("/BS");
        border.replaceKey("/Border", numbers({0, 0, 4.5}));
        border.replaceKey("/CA", QPDFObjectHandle::newReal(0.4, 2));
        annots.appendItem(border);  // 4
        QPDFObjectHandle bare = foreignInk(q, {{5, 5, 6, 6}});
        bare.removeKey("/BS");
        annots.appendItem(bare);  // 5
        annots.appendItem(linkAnnotation(q));
    });
    // One PageInk per page of the document.
    const std::vector<PageInk> pages = readInkAnnotations(pdf);
    ASSERT_EQ(pages.size(), 1u);
    const PageInk& ink = pages[0];
    // Six ink annotations and a link were added; the one with nothing usable and the link are not
    // read, which leaves five.
    ASSERT_EQ(ink.size(), 5u);
    // sourceIndex is the annotation's position in the page's /Annots.
    EXPECT_EQ(ink[0]->sourceIndex, 0u);
    // A single colour component is read as gray and spread over all three channels.
    EXPECT_EQ(ink[0]->color, (InkColor{0.5, 0.5, 0.5}));
    EXPECT_EQ(ink[0]->width, 3);
    EXPECT_EQ(inkListPoints(ink[0]->paths[0]), (std::vector<InkPoint>{{10, 20}, {30, 40}}));
    EXPECT_EQ(ink[1]->sourceIndex, 1u);
    EXPECT_EQ(ink[1]->color, (InkColor{0, 0, 0}));  // CMYK black
    EXPECT_EQ(ink[1]->width, 0);                     // negative clamped
    ASSERT_EQ(ink[1]->paths.size(), 1u);
    EXPECT_EQ(inkListPoints(ink[1]->paths[0]), (std::vector<InkPoint>{{1, 2}}));
    // The third one read has sourceIndex 3, not 2: the unusable entry still counts in /Annots.
    EXPECT_EQ(ink[2]->sourceIndex, 3u);
    EXPECT_EQ(pointCount(*ink[2]), kMaxInkPointsPerAnnotation);
    EXPECT_EQ(ink[2]->width, kMaxInkWidth);
    // Without /BS, the width comes from the third number of /Border, and /CA gives the opacity.
    EXPECT_EQ(ink[3]->width, 4.5);
    EXPECT_DOUBLE_EQ(ink[3]->opacity, 0.4);
    // With neither /BS nor /Border the width is 1, and without /CA the opacity is 1.
    EXPECT_EQ(ink[4]->width, 1);
    EXPECT_EQ(ink[4]->opacity, 1);

    // Bytes that are not a PDF give no pages at all.
    EXPECT_TRUE(readInkAnnotations("not a pdf").empty());
}

TEST(PdfInkFileTest, WrittenInkReadsBackAndUnreadInkStays) {
    const std::string pdf = makePdf({{}, {}}, [&](QPDF& q, int page, QPDFObjectHandle& annots) {
        if (page == 0) {
            annots.appendItem(foreignInk(q, {{10, 10, 20, 20}}));
            annots.appendItem(foreignInk(q, {{}}));  // unusable: never dropped
        }
    });
    std::vector<PageInk> ink = readInkAnnotations(pdf);
    // Only the usable stroke is read; the one with an empty /InkList is left out of the list.
    ASSERT_EQ(ink[0].size(), 1u);
    ink[0].clear();  // the foreign stroke erased
    auto ours = std::make_shared<InkAnnotation>(lineInk({50.25, 60.5}, {70.125, 80}, 2.5));
    ours->color = {1, 0.2313, 0.1882};
    ours->opacity = 0.65;
    // A second path whose cubic ends at (9, 9) with control points (3, 1) and (7, 9).
    ours->paths.push_back({{InkElement::Kind::move, {1, 1}, {}, {}},
                           {InkElement::Kind::cubic, {9, 9}, {3, 1}, {7, 9}}});
    ink[1].push_back(ours);
    // The original bytes go in with the edited pages, so whatever was not read can be carried
    // over.
    const std::string written = writePdfInk(pdf, ink);
    const std::vector<PageInk> again = readInkAnnotations(written);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0].empty());
    ASSERT_EQ(again[1].size(), 1u);
    const InkAnnotation& back = *again[1][0];
    EXPECT_EQ(back.color, ours->color);
    EXPECT_DOUBLE_EQ(back.opacity, 0.65);
    EXPECT_DOUBLE_EQ(back.width, 2.5);
    ASSERT_EQ(back.paths.size(), 2u);
    EXPECT_EQ(inkListPoints(back.paths[0]), (std::vector<InkPoint>{{50.25, 60.5}, {70.125, 80}}));
    // Only the points the path passes through are listed, not the cubic's control points.
    EXPECT_EQ(inkListPoints(back.paths[1]), (std::vector<InkPoint>{{1, 1}, {9, 9}}));
    // The unusable one is still on page 1.
    QPDF q;
    q.processMemoryFile("written", written.data(), written.size());
    auto pages = QPDFPageDocumentHelper(q).getAllPages();
    // One entry is left on the first page's /Annots: the unusable annotation, while the erased
    // stroke is gone.
    EXPECT_EQ(pages[0].getObjectHandle().getKey("/Annots").getArrayNItems(), 1);
}

TEST(PdfInkFileTest, OpeningTellsLockedUnreadableAndEmptyApart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath("plain.pdf");
    ASSERT_TRUE(writeFile(plain, makePdf({{}})));
    // qpdf's --encrypt takes a user password, an owner password and a key length, so locked.pdf
    // needs a password to open.
    ASSERT_EQ(runTool("qpdf", {"--encrypt", "u", "o", "256", "--", plain, dir.filePath("locked.pdf")}).exitCode, 0);
    // qpdf --empty writes a document that has no pages.
    ASSERT_EQ(runTool("qpdf", {"--empty", dir.filePath("empty.pdf")}).exitCode, 0);
    // A valid header followed by no document.
    ASSERT_TRUE(writeFile(dir.filePath("garbage.pdf"), "%PDF-1.7\nthis is not a document\n"));
    struct Case {
        const char* file;
        PdfOpenError error;
    };
    // A missing file and a damaged one both give unreadable; only the password and the lack of
    // pages have errors of their own.
    for (const Case& c : {Case{"locked.pdf", PdfOpenError::locked}, Case{"garbage.pdf", PdfOpenError::unreadable},
                          Case{"missing.pdf", PdfOpenError::unreadable}, Case{"empty.pdf", PdfOpenError::noPages}}) {
        SCOPED_TRACE(c.file);
        const auto opened = PdfInkDocument::open(dir.filePath(c.file));
        ASSERT_TRUE(std::holds_alternative<PdfOpenError>(opened));
        EXPECT_EQ(std::get<PdfOpenError>(opened), c.error);
    }
    const auto opened = PdfInkDocument::open(plain);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PdfInkDocument>>(opened));
    EXPECT_EQ(std::get<std::shared_ptr<PdfInkDocument>>(opened)->pageCount(), 1);
}

TEST(PdfInkFileTest, AFailedSaveLeavesTheTargetAsItWas) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("locked-folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + "/doc.pdf";
    const std::string original = makePdf({{}});
    ASSERT_TRUE(writeFile(target, original));
    // With the folder read-only, nothing new can be made inside it, neither a temporary nor a
    // replacement.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // The test folder must be searchable for the child, which may no longer be its owner.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    std::vector<PageInk> ink(1);
    ink[0].push_back(std::make_shared<InkAnnotation>(lineInk({1, 1}, {2, 2}, 1)));
    // Root writes anywhere: the save then runs in a child without its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit 3 if root cannot drop to the other user, telling that apart from a save that failed
        // (1).
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        std::string error;
        ::_exit(savePdfInk(original, ink, QFile::encodeName(target).toStdString(), error) ? 0 : 1);
    }
    // The folder's rights are restored after the child ends so that QTemporaryDir can remove it.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the save must fail";
    ASSERT_TRUE(writeFile(dir.filePath("reference.pdf"), original));
    // cmp exits 0 only when both files hold the same bytes.
    EXPECT_EQ(runTool("cmp", {target, dir.filePath("reference.pdf")}).exitCode, 0);
    // QDir::Hidden is included so a dot-named leftover would also be counted.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file is left";
}

// A save through a symbolic link replaces the file the link names and keeps
// the link, wherever the chain of links leads.
TEST(PdfInkFileTest, SavingThroughALinkReplacesItsTargetAndKeepsTheLink) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (in the folder) -> what it holds
        std::string target;  // the file the save must write, within the folder
        bool targetExists;
    };
    // A leading '@' in what a link holds stands for the test folder's absolute path.
    const Case cases[] = {
        {"a relative link", {{"link.pdf", "real/Annotated.pdf"}}, "real/Annotated.pdf", true},
        {"an absolute link", {{"link.pdf", "@/real/Annotated.pdf"}}, "real/Annotated.pdf", true},
        {"a link to a link in another folder",
         {{"link.pdf", "other/second.pdf"}, {"other/second.pdf", "../real/Annotated.pdf"}},
         "real/Annotated.pdf", true},
        {"a link to a file not made yet", {{"link.pdf", "real/New.pdf"}}, "real/New.pdf", false},
    };
    const std::string original = makePdf({{}});
    std::vector<PageInk> ink(1);
    ink[0].push_back(std::make_shared<InkAnnotation>(lineInk({1, 1}, {2, 2}, 1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const fs::path root = QFile::encodeName(dir.path()).toStdString();
        fs::create_directories(root / "real");
        fs::create_directories(root / "other");
        if (c.targetExists) {
            ASSERT_TRUE(writeFile(QString::fromStdString((root / c.target).string()), original));
        }
        for (const auto& [link, to] : c.links)
            fs::create_symlink(to[0] == '@' ? (root.string() + to.substr(1)) : to, root / link);
        std::string error;
        // The save is always given link.pdf, never the file the chain ends at.
        ASSERT_TRUE(savePdfInk(original, ink, (root / "link.pdf").string(), error)) << error;
        for (const auto& [link, to] : c.links) {
            ASSERT_TRUE(fs::is_symlink(root / link)) << link << " is no longer a link";
            // Every link still holds what it was made with, so the save did not put a plain file
            // in place of any link.
            EXPECT_EQ(fs::read_symlink(root / link).string(),
                      to[0] == '@' ? (root.string() + to.substr(1)) : to);
        }
        const std::vector<PageInk> saved = readInkAnnotations(veltrane::testing::readFile(root / c.target));
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].size(), 1u) << "the target holds the ink";
        // "." is the test folder itself, where link.pdf sits.
        for (const char* folder : {"real", "other", "."}) {
            for (const auto& entry : fs::directory_iterator(root / folder)) {
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
            }
        }
    }
}

// Another user's link in a shared sticky folder, named as the save dialog
// proposes, may lead to a file of the user's that the other user cannot
// reach: the save refuses it, says whose it is and writes nothing anywhere.
// The user's own link there still writes the file it names.
TEST(PdfInkFileTest, SavingThroughALinkInASharedFolderFollowsOnlyTheUsersOwn) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool othersLink;
        bool targetExists;
    };
    const Case cases[] = {
        {"the user's own link to a file not made yet", false, false},
        {"the user's own link to an existing file", false, true},
        {"another user's link to a file not made yet", true, false},
        {"another user's link to an existing file", true, true},
    };
    const std::string original = makePdf({{}});
    const std::vector<PageInk> ink = oneLineOfInk();
    const auto [other, owner] = otherUser();
    // The content the existing file must still hold byte for byte after a refused save.
    const std::string keyLine = "ssh-ed25519 AAAA mine\n";
    auto entries = [](const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const fs::path shared = dir.path() / "shared";
        const fs::path keys = dir.path() / "home" / ".ssh" / "authorized_keys";
        fs::create_directories(shared);
        fs::create_directories(keys.parent_path());
        // Sticky and writable by everyone, the kind of shared folder the test is about.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        if (c.targetExists) {
            ASSERT_TRUE(writeFile(QString::fromStdString(keys.string()), keyLine));
        }
        const fs::path link = shared / "Annotated-doc.pdf";
        fs::create_symlink(keys, link);
        // lchown changes the owner of the link itself, not of what it names; only root may give it
        // away.
        if (c.othersLink && ::lchown(link.c_str(), other, other) != 0)
            GTEST_SKIP() << "another user's link needs root to make: " << std::strerror(errno);
        PdfSaveError error;
        // {&ink[0]} hands over the first page by pointer; the error comes back as a PdfSaveError
        // with a reason and a detail.
        const bool saved = savePdfInk(original, {&ink[0]}, link.string(), error);
        EXPECT_TRUE(fs::is_symlink(link));
        // Whether the save succeeded or not, the shared folder still holds only the link.
        EXPECT_EQ(entries(shared), 1) << "the link alone, no temporary";
        if (!c.othersLink) {
            EXPECT_TRUE(saved) << error.detail;
            EXPECT_EQ(readInkAnnotations(readFile(keys)).at(0).size(), 1u);
            // The key folder holds only the file the save wrote there.
            EXPECT_EQ(entries(keys.parent_path()), 1);
            continue;
        }
        EXPECT_FALSE(saved);
        // The reason names the link's owner, as in "(name, uid N)".
        EXPECT_NE(error.reason.find("(" + owner + ")"), std::string::npos) << error.reason;
        EXPECT_NE(error.detail.find(link.string()), std::string::npos) << error.detail;
        if (c.targetExists) {
            EXPECT_TRUE(readFile(keys) == keyLine) << "the file the link names is untouched";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(keys))) << "nothing is made where the link leads";
        }
        // One entry if the file was there beforehand and none otherwise: a refusal leaves nothing
        // behind.
        EXPECT_EQ(entries(keys.parent_path()), c.targetExists ? 1 : 0);
    }
}

// Every link on the way is judged, not only the chosen name: a link the user
// made may lead to a name another user controls, who then points it at a
// file of the user's. Their folder is not sticky, so the kernel's
// fs.protected_symlinks never stops it; in a sticky one the refusal must be
// ours too, whatever that setting is. The user's own links still lead on.
TEST(PdfInkFileTest, EveryLinkOfAChainIsJudgedByItsOwner) {
    namespace fs = std::filesystem;
    enum class Owner { user, other };
    struct Link {
        std::string at;    // within the test's folder
        std::string leads;  // "@" stands for the test's folder
        Owner owner = Owner::user;
    };
    // saved is empty when the save must be refused; atFault is then the link the refusal must
    // name, relative to the test folder.
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::vector<std::pair<std::string, std::string>> secondNames;  // a link's other name: {link, new name}
        std::string chosen;
        std::string saved;    // the file the save writes; empty: refused
        std::string atFault;  // the link the refusal names
        const char* hardLinks = nullptr;  // fs.protected_hardlinks as read; nullptr: the machine's
    };
    // All but the last three cases must be refused: each leads through a link another user owns or
    // could have given a second name.
    const std::vector<Case> cases = {
        {"the user's link, then another user's in that user's own folder",
         {{"home/handout.pdf", "@/other/handout.pdf"}, {"other/handout.pdf", "@/home/.bashrc", Owner::other}},
         {}, "home/handout.pdf", "", "other/handout.pdf"},
        {"the user's link, then another user's in a sticky folder",
         {{"home/handout.pdf", "../shared/handout.pdf"}, {"shared/handout.pdf", "../home/.bashrc", Owner::other}},
         {}, "home/handout.pdf", "", "shared/handout.pdf"},
        {"another user's link in the folder part of the chosen path",
         {{"other/drop", "@/home", Owner::other}}, {}, "other/drop/handout.pdf", "", "other/drop"},
        {"another user's link in the folder part of a link's target",
         {{"home/handout.pdf", "../other/drop/.bashrc"}, {"other/drop", "@/home", Owner::other}},
         {}, "home/handout.pdf", "", "other/drop"},
        {"root's link with a second name another user gave it",
         {{"home/handout.pdf", "@/other/handout.pdf"}, {"rootlink", "@/home/.bashrc"}},
         {{"rootlink", "other/handout.pdf"}}, "home/handout.pdf", "", "other/handout.pdf", "0"},
        // With fs.protected_hardlinks on, only root could have given root's link that name.
        {"root's link with a second name in another user's folder, hard links protected",
         {{"home/handout.pdf", "@/other/handout.pdf"}, {"rootlink", "@/home/doc.pdf"}},
         {{"rootlink", "other/handout.pdf"}}, "home/handout.pdf", "home/doc.pdf", "", "1"},
        // Where no one else can add a name, a second name is the user's own.
        {"the user's own link with a second name in the user's folder",
         {{"home/handout.pdf", "doc.pdf"}}, {{"home/handout.pdf", "home/snapshot.pdf"}}, "home/handout.pdf",
         "home/doc.pdf", "", "0"},
        {"the user's own chain through a link to a folder",
         {{"home/handout.pdf", "docs/handout.pdf"}, {"home/docs", "@/home/real"}, {"home/real/handout.pdf", "../doc.pdf"}},
         {}, "home/handout.pdf", "home/doc.pdf", ""},
        {"the user's own links in another user's folder",
         {{"home/handout.pdf", "@/other/handout.pdf"}, {"other/handout.pdf", "@/home/doc.pdf"}},
         {}, "home/handout.pdf", "home/doc.pdf", ""},
    };
    const std::string original = makePdf({{}});
    const std::vector<PageInk> ink = oneLineOfInk();
    const auto [other, owner] = otherUser();
    const std::string keyLine = "export PATH=~/bin:$PATH\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        // Sets what the save reads as fs.protected_hardlinks for this case; nullptr leaves the
        // machine's own value.
        HardLinksSetting hardLinks(c.hardLinks);
        const fs::path root = dir.path();
        for (const char* folder : {"home/real", "other", "shared"}) fs::create_directories(root / folder);
        ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
        // Not sticky, so no kernel check on following links applies there; only the save's own
        // judgement stops the chain.
        ASSERT_EQ(::chmod((root / "other").c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(QString::fromStdString((root / "home/.bashrc").string()), keyLine));
        ASSERT_TRUE(writeFile(QString::fromStdString((root / "home/doc.pdf").string()), original));
        for (const Link& link : c.links) {
            const std::string leads = link.leads[0] == '@' ? root.string() + link.leads.substr(1) : link.leads;
            // The link is made by the test's own user, which in the cases that run is root, so
            // links not handed to the other user count as the user's.
            fs::create_symlink(leads, root / link.at);
            if (link.owner == Owner::other && ::lchown((root / link.at).c_str(), other, other) != 0)
                GTEST_SKIP() << "another user's link needs root to make: " << std::strerror(errno);
        }
        for (const auto& [link, name] : c.secondNames)
            ASSERT_EQ(::linkat(AT_FDCWD, (root / link).c_str(), AT_FDCWD, (root / name).c_str(), 0), 0)
                << std::strerror(errno);
        // The other user's folder is theirs, as are the links they made there.
        if (::lchown((root / "other").c_str(), other, other) != 0)
            GTEST_SKIP() << "another user's folder needs root to make: " << std::strerror(errno);
        PdfSaveError error;
        const bool saved = savePdfInk(original, {&ink[0]}, (root / c.chosen).string(), error);
        // Every case reaches the user's .bashrc only through a refused link, so it must be
        // unchanged in all of them.
        EXPECT_TRUE(readFile(root / "home/.bashrc") == keyLine) << "the user's file no link should reach";
        for (const Link& link : c.links) EXPECT_TRUE(fs::is_symlink(root / link.at)) << link.at;
        if (!c.saved.empty()) {
            ASSERT_TRUE(saved) << error.detail;
            EXPECT_EQ(readInkAnnotations(readFile(root / c.saved)).at(0).size(), 1u);
            continue;
        }
        EXPECT_FALSE(saved);
        // The reason begins from the link at fault, given by its full path.
        EXPECT_NE(error.reason.find((root / c.atFault).string() + " is a symbolic link"), std::string::npos)
            << error.reason;
        // A link with a second name is refused for its two names; otherwise the reason names the
        // other user.
        EXPECT_NE(error.reason.find(c.secondNames.empty() ? "(" + owner + ")" : "2 names"), std::string::npos)
            << error.reason;
        // The detail names the path the user chose, not the link at fault.
        EXPECT_NE(error.detail.find((root / c.chosen).string()), std::string::npos) << error.detail;
        // home/handout.pdf may still be a link or be gone, but never a plain file the save made.
        EXPECT_FALSE(fs::exists(root / "home/handout.pdf") && !fs::is_symlink(root / "home/handout.pdf"))
            << "nothing is made where the chain leads";
        EXPECT_EQ(readFile(root / "home/doc.pdf"), original);
    }
}

// For a user other than root, root's links lead on, as the user's own do;
// root's link with a second name does not where anyone may have given it
// that name: in a sticky folder others write, with fs.protected_hardlinks
// off. Folders on the way need only be searchable.
TEST(PdfInkFileTest, RootsLinksLeadOnUnlessTheyHaveASecondName) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "the save runs as another user, which needs root to arrange";
    struct Case {
        const char* name;
        bool secondName;
        // Mode of system/, the folder where root's link sits; 01777 makes it a sticky folder
        // anyone can write in.
        mode_t systemMode;       // of the folder root's link is in
        const char* hardLinks;   // fs.protected_hardlinks as read
        mode_t rootMode = 0755;  // of root's folder above everything
        bool refused = false;
    };
    // Only a second name in a sticky folder with fs.protected_hardlinks off is refused; a 0711
    // root folder on the way, searchable but not readable, still lets the save through.
    const Case cases[] = {
        {"root's link", false, 0755, "0"},
        {"root's link with a second name in root's own folder", true, 0755, "0"},
        {"root's link with a second name in a sticky folder, hard links unprotected", true, 01777, "0", 0755, true},
        {"root's link with a second name in a sticky folder, hard links protected", true, 01777, "1"},
        {"root's folder of mode 0711 on the way", false, 0755, "0", 0711},
    };
    const std::string original = makePdf({{}});
    const std::vector<PageInk> ink = oneLineOfInk();
    const uid_t user = otherUser().uid;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        HardLinksSetting hardLinks(c.hardLinks);
        const fs::path root = dir.path();
        ASSERT_EQ(::chmod(root.c_str(), c.rootMode), 0);
        fs::create_directories(root / "home");
        fs::create_directories(root / "system");
        ASSERT_EQ(::chmod((root / "system").c_str(), c.systemMode), 0);
        ASSERT_TRUE(writeFile(QString::fromStdString((root / "home/doc.pdf").string()), original));
        // Root's link in system/, leading to the user's document.
        fs::create_symlink(root / "home/doc.pdf", root / "system/doc.pdf");
        if (c.secondName) {
            // A second name for root's link itself, not for the document, since linkat with flags
            // 0 does not follow the link.
            ASSERT_EQ(::linkat(AT_FDCWD, (root / "system/doc.pdf").c_str(), AT_FDCWD,
                               (root / "system/other-name.pdf").c_str(), 0),
                      0)
                << std::strerror(errno);
        }
        fs::create_symlink(root / "system/doc.pdf", root / "home/handout.pdf");
        // The user owns home, the document and the link the save is given; system/ and the link in
        // it stay root's.
        for (const char* mine : {"home", "home/doc.pdf", "home/handout.pdf"})
            ASSERT_EQ(::lchown((root / mine).c_str(), user, user), 0) << std::strerror(errno);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group must be changed first: once the uid is no longer root, setgid is no longer
            // allowed.
            if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
            PdfSaveError error;
            // Exit 0 means saved, 1 means refused with a reason that begins by naming root's link,
            // and 2 means refused for any other reason.
            if (savePdfInk(original, {&ink[0]}, (root / "home/handout.pdf").string(), error)) ::_exit(0);
            ::_exit(error.reason.find((root / "system/doc.pdf").string() +
                                      " is a symbolic link of root's with 2 names") == 0
                        ? 1
                        : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.refused ? 1 : 0) << "1: refused, naming root's link; 2: refused otherwise";
        const std::vector<PageInk> written = readInkAnnotations(readFile(root / "home/doc.pdf"));
        // The document holds one stroke exactly when the save went through.
        EXPECT_EQ(written.size() == 1 && written[0].size() == 1, !c.refused);
    }
}

// A save keeps the permission bits of the file it replaces, so a file a team
// shares stays writable by its group, but never a set-uid, set-gid or sticky
// bit: the saved file is the user's, and another member's set-uid file
// would become a program that runs as the user. The team's folder is
// root:team 2770; the save runs as a member.
TEST(PdfInkFileTest, ASaveKeepsThePermissionBitsButNoSetIdBit) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "the save runs as a team member, which needs root to arrange";
    constexpr gid_t kTeam = 100;
    const uid_t user = otherUser().uid;
    // The other of the two uids otherUser chooses from, so member and user always differ.
    const uid_t member = user == 65534 ? 65533 : 65534;  // another member, who shared the file
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        mode_t saved;
    };
    // The set-uid bit and the set-gid bit are dropped, but the group and other bits are kept:
    // 04770 becomes 0770 and 06777 becomes 0777.
    const Case cases[] = {
        {"another member's set-uid file", member, 04770, 0770},
        {"another member's set-uid and set-gid file open to all", member, 06777, 0777},
        {"the user's own private file", user, 0640, 0640},
    };
    const std::string original = makePdf({{}});
    const std::vector<PageInk> ink = oneLineOfInk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        // The test folder must be searchable for the member.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path team = dir.path() / "team";
        fs::create_directories(team);
        ASSERT_EQ(::chown(team.c_str(), 0, kTeam), 0);
        // Group-owned by the team, with set-gid, so only root and team members can use it.
        ASSERT_EQ(::chmod(team.c_str(), 02770), 0);
        const fs::path minutes = team / "minutes.pdf";
        ASSERT_TRUE(writeFile(QString::fromStdString(minutes.string()), original));
        ASSERT_EQ(::chown(minutes.c_str(), c.owner, kTeam), 0);
        ASSERT_EQ(::chmod(minutes.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t groups[] = {kTeam};
            // The supplementary groups and the gid must be set while the process is still root;
            // after setuid, neither call would be allowed.
            if (::setgroups(1, groups) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
            PdfSaveError error;
            ::_exit(savePdfInk(original, {&ink[0]}, minutes.string(), error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the save failed; 3: the child could not become the user";
        struct stat saved {};
        ASSERT_EQ(::stat(minutes.c_str(), &saved), 0);
        // The owner is the user even where another member owned the file, so the save puts a new
        // file of the user's in its place rather than writing into the old one.
        EXPECT_EQ(saved.st_uid, user) << "the saved file is the user's";
        // Only the permission, set-id and sticky bits are compared; the type bits of st_mode are
        // masked off.
        EXPECT_EQ(saved.st_mode & 07777, c.saved) << std::oct << (saved.st_mode & 07777);
        EXPECT_EQ(readInkAnnotations(readFile(minutes)).at(0).size(), 1u);
    }
}

namespace {

// What a test does between a name's judgement and its use.
std::function<void(int folder, const std::string& name)>& afterJudgement() {
    // A function-local static shared by the seam and the test; when empty, the seam does nothing.
    static std::function<void(int, const std::string&)> step;
    return step;
}

}  // namespace

// A name another user swaps between its judgement and its use changes
// nothing: what was judged is what the save reads and enters, through the
// descriptor judged. The swap is made at the save's own seam, not raced.
TEST(PdfInkFileTest, ANameSwappedAfterItsJudgementIsNotFollowed) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // the user's: at -> leads ("@": the test's folder)
        std::string chosen;
        std::string swapped;  // the name another user's link takes the place of once it is judged
        std::string saved;    // where the save writes
    };
    // In each case, swapped is the name replaced once it has been judged, and saved is where the
    // ink must still land, through the descriptor that was judged.
    const std::vector<Case> cases = {
        {"the chosen name's link", {{"home/handout.pdf", "doc.pdf"}}, "home/handout.pdf", "home/handout.pdf",
         "home/doc.pdf"},
        {"a later link, in another user's folder",
         {{"home/handout.pdf", "@/other/handout.pdf"}, {"other/handout.pdf", "@/home/doc.pdf"}}, "home/handout.pdf",
         "other/handout.pdf", "home/doc.pdf"},
        {"a folder on the way, moved aside", {}, "home/docs/doc.pdf", "home/docs", "home/docs-moved/doc.pdf"},
    };
    const std::string original = makePdf({{}});
    const std::vector<PageInk> ink = oneLineOfInk();
    const uid_t other = otherUser().uid;
    const std::string keyLine = "export PATH=~/bin:$PATH\n";
    struct Seam {
        Seam() {
            // The save calls chosenNameJudged with the descriptor of a folder and a name in it,
            // once that name has been judged.
            veltrane::sys::chosenNameJudged = [](int folder, const std::string& name) {
                if (afterJudgement()) afterJudgement()(folder, name);
            };
        }
        // Both hooks are cleared so no later test runs this test's step.
        ~Seam() {
            veltrane::sys::chosenNameJudged = nullptr;
            afterJudgement() = nullptr;
        }
    } seam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const fs::path root = dir.path();
        for (const char* folder : {"home/docs", "home/trap", "other"}) fs::create_directories(root / folder);
        for (const char* file : {"home/.bashrc", "home/trap/doc.pdf"})
            ASSERT_TRUE(writeFile(QString::fromStdString((root / file).string()), keyLine));
        for (const char* file : {"home/doc.pdf", "home/docs/doc.pdf"})
            ASSERT_TRUE(writeFile(QString::fromStdString((root / file).string()), original));
        for (const auto& [at, leads] : c.links)
            fs::create_symlink(leads[0] == '@' ? root.string() + leads.substr(1) : leads, root / at);
        // Another user's link, made aside, to the user's file or to a folder of theirs holding one.
        const fs::path aside = root / "other/aside";
        // If the name being replaced is a folder, the other user's link leads to home/trap, which
        // holds its own doc.pdf; otherwise it leads to .bashrc.
        fs::create_symlink(root / (fs::is_directory(root / c.swapped) ? "home/trap" : "home/.bashrc"), aside);
        if (::lchown(aside.c_str(), other, other) != 0)
            GTEST_SKIP() << "another user's link needs root to make: " << std::strerror(errno);
        bool swapped = false;
        struct stat named {};
        // The folder that holds the swapped name, identified by device and inode rather than by
        // path.
        ASSERT_EQ(::stat((root / c.swapped).parent_path().c_str(), &named), 0);
        afterJudgement() = [&](int folder, const std::string& name) {
            struct stat in {};
            // The swap happens once, and only when the judged name and the descriptor's folder
            // match the case, since the seam fires for every name along the way.
            if (swapped || name != fs::path(c.swapped).filename().string() || ::fstat(folder, &in) != 0 ||
                in.st_ino != named.st_ino || in.st_dev != named.st_dev)
                return;
            swapped = true;
            // symlink_status keeps a link to a folder from counting as a folder; a real folder
            // must be moved aside first, because rename cannot put a link in place of a directory.
            if (fs::is_directory(fs::symlink_status(root / c.swapped)))
                fs::rename(root / c.swapped, root / (c.swapped + "-moved"));
            fs::rename(aside, root / c.swapped);
        };
        PdfSaveError error;
        const bool saved = savePdfInk(original, {&ink[0]}, (root / c.chosen).string(), error);
        afterJudgement() = nullptr;
        // If the seam was never reached, the rest of the checks would prove nothing.
        EXPECT_TRUE(swapped) << "the seam was reached";
        EXPECT_TRUE(saved) << error.detail;
        for (const char* file : {"home/.bashrc", "home/trap/doc.pdf"})
            EXPECT_TRUE(readFile(root / file) == keyLine) << file << " is untouched";
        const std::vector<PageInk> written = readInkAnnotations(readFile(root / c.saved));
        EXPECT_TRUE(written.size() == 1 && written[0].size() == 1) << "the file judged holds the ink";
    }
}

// A save killed between writing its temporary and renaming it leaves the
// temporary behind; the next save of the document removes those whose
// writer has ended, and no other.
TEST(PdfInkFileTest, TheNextSaveRemovesTemporariesOfEndedWriters) {
    namespace fs = std::filesystem;
    // A process that has ended (and was reaped, so its id is free) and one
    // that runs until the test lets it go.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    // The child exits at once and is reaped, so its pid belongs to a writer that has ended.
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::close(release[1]);
        // The child's read blocks until the parent closes the write end, then returns 0, which
        // makes the exit status 0.
        char byte;
        ::_exit(static_cast<int>(::read(release[0], &byte, 1)));
    }
    ::close(release[0]);
    struct Reap {
        int fd;
        pid_t child;
        // The write end is closed before waiting, since the child only ends once its read sees end
        // of file; waiting first would block forever.
        ~Reap() {
            ::close(fd);
            ::waitpid(child, nullptr, 0);
        }
    } reap{release[1], running};

    // A 254-character name, too long to fit into a temporary's name whole.
    const std::string longName = std::string(250, 'a') + ".pdf";
    auto temporary = [](const std::string& target, pid_t writer) {
        const std::string tail = "." + std::to_string(writer) + ".123456789.tmp";
        // The document name is cut so the temporary's name fits within NAME_MAX: with NAME_MAX 255
        // and a 5-digit pid the tail is 20 characters, so 234 of the 254 are kept and the name is
        // 255 long.
        return "." + target.substr(0, std::min(target.size(), std::size_t{NAME_MAX} - 1 - tail.size())) + tail;
    };
    struct Case {
        const char* name;
        std::string document;  // the document saved
        std::string entry;
        bool removed;
        bool anotherUsers = false;
    };
    // Only an ended writer's temporary of the same document, in a file of the user's own, is
    // removed; running writers, this process, other documents and other users' files stay.
    const std::vector<Case> cases = {
        {"an ended writer's", "doc.pdf", temporary("doc.pdf", ended), true},
        {"an ended writer's, of a name cut to fit", longName, temporary(longName, ended), true},
        {"a running writer's", "doc.pdf", temporary("doc.pdf", running), false},
        {"this process's own", "doc.pdf", temporary("doc.pdf", ::getpid()), false},
        {"an ended writer's, of another document", "doc.pdf", temporary("other.pdf", ended), false},
        {"an ended writer's, of another user", "doc.pdf", temporary("doc.pdf", ended), false, true},
    };
    const std::string original = makePdf({{}});
    std::vector<PageInk> ink(1);
    ink[0].push_back(std::make_shared<InkAnnotation>(lineInk({1, 1}, {2, 2}, 1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const fs::path left = dir.path() / c.entry;
        // Half the document, as a writer cut short would leave it.
        ASSERT_TRUE(writeFile(QString::fromStdString(left.string()), original.substr(0, original.size() / 2)));
        const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
        // continue rather than GTEST_SKIP, which would end the whole test instead of only this
        // case.
        if (c.anotherUsers && ::chown(left.c_str(), other, other) != 0) {
            std::printf("skipped: another user's file needs root to make: %s\n", std::strerror(errno));
            continue;
        }
        std::string error;
        ASSERT_TRUE(savePdfInk(original, ink, (dir.path() / c.document).string(), error)) << error;
        // The leftover file exists afterwards exactly when it should have been kept.
        EXPECT_EQ(fs::exists(left), !c.removed);
        EXPECT_EQ(readInkAnnotations(readFile(dir.path() / c.document)).at(0).size(), 1u);
    }
}

// A failed save says why, in a reason of its own and in the detail.
TEST(PdfInkFileTest, AFailedSaveNamesItsReason) {
    namespace fs = std::filesystem;
    // A 256 KiB disk on which each DiskFault can make a save fail in its own way; without it the
    // test is skipped.
    veltrane::testing::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const fs::path root = disk.path();
    const std::string original = makePdf({{}});
    const fs::path target = root / "doc.pdf";
    ASSERT_TRUE(writeFile(QString::fromStdString(target.string()), original));
    const auto opened = PdfInkDocument::open(QString::fromStdString(target.string()));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PdfInkDocument>>(opened));
    const auto& document = std::get<std::shared_ptr<PdfInkDocument>>(opened);
    for (const veltrane::testing::DiskFault& c : veltrane::testing::diskFaults(disk)) {
        SCOPED_TRACE(c.name);
        c.make();
        QString detail;
        QString reason;
        const bool saved = document->save(QString::fromStdString(target.string()), &detail, &reason);
        // Each fault is undone before the checks, so the next case starts from a working disk.
        c.undo();
        EXPECT_FALSE(saved);
        EXPECT_EQ(reason.toStdString(), c.reason);
        // The detail ends with ": " followed by the same reason that the reason output holds.
        EXPECT_TRUE(detail.endsWith(QString::fromStdString(": " + c.reason))) << detail.toStdString();
        // Whatever the fault, the document on the small disk keeps its original bytes.
        EXPECT_EQ(veltrane::testing::readFile(target), original);
    }
}

// A link to a file not made yet: the file is made where the link leads
// before the content is written, and a save that fails takes it away again.
TEST(PdfInkFileTest, AFailedSaveThroughALinkToANewFileLeavesNothingThere) {
    namespace fs = std::filesystem;
    veltrane::testing::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    TempDirectory dir;
    const fs::path link = dir.path() / "link.pdf";
    // The link lives on the ordinary disk; the file it names would be made on the small one.
    const fs::path target = disk.path() / "New.pdf";
    fs::create_symlink(target, link);
    const std::string original = makePdf({{}});
    std::vector<PageInk> ink(1);
    ink[0].push_back(std::make_shared<InkAnnotation>(lineInk({1, 1}, {2, 2}, 1)));
    for (const veltrane::testing::DiskFault& c : veltrane::testing::diskFaults(disk)) {
        SCOPED_TRACE(c.name);
        c.make();
        PdfSaveError error;
        const bool saved = savePdfInk(original, {&ink[0]}, link.string(), error);
        c.undo();
        EXPECT_FALSE(saved);
        EXPECT_EQ(error.reason, c.reason);
        // symlink_status so that nothing at all may be there, not even a link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        // The small disk's folder is left empty: neither the new file nor a temporary remains.
        EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 0);
    }
}

TEST(PdfInkFileTest, AnImageBecomesOnePageOfItsSize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255));
    ASSERT_TRUE(image.save(dir.filePath("photo.png")));
    const auto document = PdfInkDocument::fromImage(dir.filePath("photo.png"));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->pageCount(), 1);
    // A 200 by 100 pixel image becomes a page 200 by 100 wide and high, within half a point.
    EXPECT_NEAR(document->boxes(0).cropBox.width(), 200, 0.5);
    EXPECT_NEAR(document->boxes(0).cropBox.height(), 100, 0.5);
    const QImage page = document->renderPage(0, {200, 100});
    const QColor middle = page.pixelColor(100, 50);
    // A little tolerance allows for colour conversion while still requiring a clearly blue pixel.
    EXPECT_LE(middle.red() + middle.green(), 12);
    EXPECT_GE(middle.blue(), 245);

    ASSERT_TRUE(writeFile(dir.filePath("text.png"), "no image here"));
    // A file named .png that holds text gives no document.
    EXPECT_FALSE(PdfInkDocument::fromImage(dir.filePath("text.png")));
}

TEST(PdfInkFileTest, PagesLookTheSameBeforeAndAfterTheWholeDocumentLoads) {
    // A green square always shown and a red one in a layer hidden by
    // default: a page drawn before QtPdf has the whole document must keep
    // the document's layer settings.
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle layer = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (Hidden) >>"));
    // The layer is listed in /D's /OFF array, so by default it is hidden.
    QPDFObjectHandle layers = QPDFObjectHandle::parse("<< /OCGs [] /D << /OFF [] >> >>");
    layers.getKey("/OCGs").appendItem(layer);
    layers.getKey("/D").getKey("/OFF").appendItem(layer);
    pdf.getRoot().replaceKey("/OCProperties", layers);
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 100] >>");
    QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Properties << >> >>");
    resources.getKey("/Properties").replaceKey("/L", layer);
    page.replaceKey("/Resources", resources);
    // A green square from 10 to 90 drawn always, and a red one from 110 to 190 drawn only inside
    // layer /L.
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "0 1 0 rg 10 10 80 80 re f\n"
                                                                    "/OC /L BDC 1 0 0 rg 110 10 80 80 re f EMC\n"));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    auto opened = PdfInkDocument::fromBytes(
        QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize())));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PdfInkDocument>>(opened));
    const auto document = std::get<std::shared_ptr<PdfInkDocument>>(opened);

    const QImage early = document->renderPage(0, {200, 100});
    // (50, 50) falls in the green square and (150, 50) in the hidden red one, which must show the
    // white page.
    const QColor shown = early.pixelColor(50, 50), hidden = early.pixelColor(150, 50);
    EXPECT_TRUE(shown.green() > 200 && shown.red() < 50) << shown.name().toStdString();
    EXPECT_TRUE(hidden.red() > 240 && hidden.green() > 240 && hidden.blue() > 240) << hidden.name().toStdString();
    document->loadWholeDocument();
    const QImage late = document->renderPage(0, {200, 100});
    // Both images are converted to one format so that only their pixels are compared.
    EXPECT_TRUE(late.convertToFormat(QImage::Format_RGB32) == early.convertToFormat(QImage::Format_RGB32));
}

TEST(PdfInkFileTest, ImageBytesAreRefusedAboveThePixelCap) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 10));
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    struct Case {
        long long cap;
        bool shown;
    };
    // 64 × 48 = 3072 pixels: a cap of exactly that accepts the image, and one less refuses it.
    for (const Case c : {Case{64 * 48, true}, Case{64 * 48 - 1, false}, Case{1, false}}) {
        const auto document = PdfInkDocument::fromImageBytes(png, c.cap);
        EXPECT_EQ(document != nullptr, c.shown) << c.cap;
        if (document) {
            EXPECT_EQ(document->pageCount(), 1);
            EXPECT_NEAR(document->boxes(0).cropBox.width(), 64, 0.5);
        }
    }
    EXPECT_FALSE(PdfInkDocument::fromImageBytes(QByteArray("no image here"), 1'000'000));
    // The first 30 bytes of a valid PNG, a file cut short, are refused as well.
    EXPECT_FALSE(PdfInkDocument::fromImageBytes(png.left(30), 1'000'000)) << "a cut file";
}
