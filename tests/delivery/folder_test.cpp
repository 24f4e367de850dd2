// The folder route against real temp trees and a real state database: names, idempotence, the
// numbered name that keeps a different RTSTRUCT, refusals, failures and symbolic links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../dicom/core/fixtures.hpp"
#include "delivery_support.hpp"
#include "dravlin/util/error.hpp"
#include "fault_share.hpp"
#include "dravlin/util/paths.hpp"
#include "folder_write.hpp"
#include "unprivileged.hpp"
#include "../support/toolkit_throws.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using database::DeliveryStrategy;

const std::string kTemplate(kDefaultNamingTemplate);
const std::string kName = "RS_Doe_John_Q_20240131_1.2.3.dcm";

ResolvedFolder generic(const fs::path& p) { return {p, DeliveryStrategy::GenericFolder, false, std::nullopt}; }

class FolderRoute : public ::testing::Test {
protected:
    Harness h;
    fs::path out = h.dir.path() / "out";
    database::SeriesRecord series = h.add_series(ct_series("1.2.3"));
    fs::path rt_a = h.write_rtstruct("a.dcm");

    util::Result<void, DeliveryError> deliver(const ResolvedFolder& target, const fs::path& file,
                                              std::optional<std::string> sop, bool force = false,
                                              const std::string& naming_template = kTemplate) {
        return h.manager->deliver_to_folder(target, naming_template, series, file, sop, force);
    }
};

TEST_F(FolderRoute, WritesOnceRecordsTheAttemptAndDeliversAgainOnlyWhenForced) {
    // The folder does not exist yet; written with a trailing separator, labelled without.
    auto r = deliver(generic(out.string() + "/"), rt_a, "S1");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(files_in(out), std::vector<std::string>{kName});
    EXPECT_EQ(file_text(out / kName), file_text(rt_a));
    const std::string label = out.string();
    const std::string row = "generic_folder|folder|" + label + "|" + label + "|S1|";
    EXPECT_EQ(h.log_rows(), std::vector<std::string>{row + "DELIVERED|completed|1|<null>|" + (out / kName).string()});
    EXPECT_EQ(h.count("Delivered to local folder"), 1u);

    // The same SOP again, through the other spelling of the folder: skipped, no row.
    ASSERT_TRUE(deliver(generic(out), rt_a, "S1"));
    EXPECT_EQ(h.count("Folder already delivered for this SOP, skipping (idempotent)"), 1u);
    EXPECT_EQ(h.log_rows().size(), 1u);

    // Forced: written again under the next attempt number, over its own earlier file.
    ASSERT_TRUE(deliver(generic(out), rt_a, "S1", true));
    EXPECT_EQ(h.log_rows().back(), row + "DELIVERED|completed|2|<null>|" + (out / kName).string());
    EXPECT_EQ(files_in(out), std::vector<std::string>{kName});
}

TEST_F(FolderRoute, ADifferentRtstructAtTheNameKeepsItsFileAndTheNewOneIsNumbered) {
    RtstructSpec other;
    other.sop_instance = "1.2.826.0.1.3680043.9.1.101";
    const fs::path rt_b = h.write_rtstruct("b.dcm", other);
    const std::string numbered = "RS_Doe_John_Q_20240131_1.2.3_2.dcm";

    ASSERT_TRUE(deliver(generic(out), rt_a, "A"));
    ASSERT_TRUE(deliver(generic(out), rt_b, "B"));
    EXPECT_EQ(files_in(out), (std::vector<std::string>{kName, numbered}));
    EXPECT_EQ(file_text(out / kName), file_text(rt_a));
    EXPECT_EQ(file_text(out / numbered), file_text(rt_b));
    EXPECT_EQ(h.sql("SELECT rtstruct_path FROM delivery_log WHERE sop_uid = 'B'"),
              std::vector<std::string>{(out / numbered).string()});
    EXPECT_EQ(h.count("Existing file holds a different RTSTRUCT; delivered under a numbered name"), 1u);

    // B again, forced: it replaces its own numbered file, not A's.
    ASSERT_TRUE(deliver(generic(out), rt_b, "B", true));
    EXPECT_EQ(files_in(out), (std::vector<std::string>{kName, numbered}));
    EXPECT_EQ(file_text(out / kName), file_text(rt_a));

    // Something that is not an RTSTRUCT at the name is kept as well; so is a link.
    auto s9 = h.add_series(ct_series("9.9"));
    util::write_file(out / "RS_Doe_John_Q_20240131_9.9.dcm", "not dicom").value();
    fs::create_symlink(rt_a, out / "RS_Doe_John_Q_20240131_9.9_2.dcm");
    ASSERT_TRUE(h.manager->deliver_to_folder(generic(out), kTemplate, s9, rt_a, "A9", false));
    EXPECT_EQ(file_text(out / "RS_Doe_John_Q_20240131_9.9.dcm"), "not dicom");
    EXPECT_TRUE(fs::is_symlink(out / "RS_Doe_John_Q_20240131_9.9_2.dcm"));
    EXPECT_EQ(file_text(out / "RS_Doe_John_Q_20240131_9.9_3.dcm"), file_text(rt_a));
}

// A file DCMTK's own read throws out of (3.6.7, on a directory record's type), lying at the name a
// delivery writes, is a file that holds no RTSTRUCT of ours: it stays, and the RTSTRUCT is delivered
// under the next numbered name, leaving no temporary behind.
TEST_F(FolderRoute, AFileTheToolkitsReadThrowsOutOfAtTheNameStaysAndTheRtstructIsNumbered) {
    const std::string thrown = test_support::toolkit_throwing_bytes();
    ASSERT_TRUE(util::create_dir_all(out));
    ASSERT_TRUE(util::write_file(out / kName, thrown));
    const std::string numbered = "RS_Doe_John_Q_20240131_1.2.3_2.dcm";
    auto r = deliver(generic(out), rt_a, "A");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(files_in(out), (std::vector<std::string>{kName, numbered}));
    EXPECT_EQ(file_text(out / kName), thrown);
    EXPECT_EQ(file_text(out / numbered), file_text(rt_a));
    EXPECT_EQ(h.sql("SELECT state, rtstruct_path FROM delivery_log"),
              std::vector<std::string>{"DELIVERED|" + (out / numbered).string()});
}

// A file at the output name that could not be read to tell whose it is, for want of room in the
// service's read memory, may be this very RTSTRUCT: nothing is placed beside it (a numbered copy
// would deliver it twice) and nothing is recorded; the delivery is left for a later cycle, which,
// with room, replaces its own earlier file.
TEST_F(FolderRoute, AFileAtTheNameNotReadForWantOfRoomLeavesTheDeliveryForALaterCycle) {
    ASSERT_TRUE(deliver(generic(out), rt_a, "A"));
    runtime::ManualClock clock;
    dicom::testing::ScopedReadBudget budget(64 << 20, clock.source());
    auto held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    std::optional<util::Result<void, DeliveryError>> forced;
    std::atomic<bool> done = false;
    std::thread delivering([&] {
        forced = deliver(generic(out), rt_a, "A", /*force=*/true);
        done = true;
    });
    // Every read waits its whole patience: the RTSTRUCT's own, then the file's at the name.
    while (!done) {
        if (budget->waiting() > 0) clock.advance(dicom::kReadRoomPatience);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    delivering.join();
    ASSERT_FALSE(*forced);
    EXPECT_TRUE(forced->error().left_for_later());
    EXPECT_EQ(forced->error().display(), "Delivery failed: file at the output name not read: IO error: no room in "
                                         "the 64 MiB the service's reads share came within 30s");
    EXPECT_EQ(files_in(out), std::vector<std::string>{kName});
    EXPECT_EQ(h.sql("SELECT attempt_no, state FROM delivery_log ORDER BY id"), std::vector<std::string>{"1|DELIVERED"});
    EXPECT_EQ(h.count("File at the output name not read; the delivery is left for a later cycle"), 1u);

    held.lease.release();
    ASSERT_TRUE(deliver(generic(out), rt_a, "A", /*force=*/true));
    EXPECT_EQ(files_in(out), std::vector<std::string>{kName});
    EXPECT_EQ(h.sql("SELECT attempt_no, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"1|DELIVERED", "2|DELIVERED"}));
}

TEST_F(FolderRoute, NamesThatLeaveTheFolderAreRefusedWithoutAFileOrARow) {
    for (const std::string t : {"../x", "/tmp/x.dcm", "", "{patient_id}/", "{patient_id}/..", "."}) {
        auto r = deliver(generic(out), rt_a, "S1", false, t);
        ASSERT_FALSE(r) << t;
        const std::string rendered = t == "{patient_id}/" ? "PAT001/" : t == "{patient_id}/.." ? "PAT001/.." : t;
        EXPECT_EQ(r.error().display(),
                  "Delivery failed: naming template resolveu para um caminho fora da pasta de destino: \"" +
                      rendered + "\"");
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(h.log_rows().empty());
}

TEST_F(FolderRoute, SubfoldersForTheOutputFolderOnlyTheFileNameForASourceFolder) {
    const std::string t = "{patient_id}/{series_uid}.dcm";
    ASSERT_TRUE(deliver(generic(out), rt_a, "S1", false, t));
    EXPECT_EQ(file_text(out / "PAT001" / "1.2.3.dcm"), file_text(rt_a));

    const fs::path src = h.dir.path() / "in" / "ct";
    fs::create_directories(src);
    ResolvedFolder source{src, DeliveryStrategy::SourceFolder, true, fs::canonical(src)};
    ASSERT_TRUE(deliver(source, rt_a, "S1", false, t));
    EXPECT_EQ(files_in(src), std::vector<std::string>{"1.2.3.dcm"});
    EXPECT_EQ(h.sql("SELECT strategy, destination FROM delivery_log WHERE id = 2"),
              std::vector<std::string>{"source_folder|" + src.string()});

    // A name without an extension: the temporary file has its own name and is gone afterwards.
    const fs::path plain = h.dir.path() / "plain";
    ASSERT_TRUE(deliver(generic(plain), rt_a, "S1", false, "{series_uid}"));
    EXPECT_EQ(files_in(plain), std::vector<std::string>{"1.2.3"});
}

TEST_F(FolderRoute, FailuresBeforeAndAfterTheRow) {
    // A file where the output folder, or a subfolder of the name, should be: no row.
    util::write_file(out, "x").value();
    auto r = deliver(generic(out), rt_a, "S1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Delivery failed: Failed to create output directory " + out.string() +
                                       ": Not a directory (os error 20)");
    const fs::path out2 = h.dir.path() / "out2";
    fs::create_directories(out2);
    util::write_file(out2 / "PAT001", "x").value();
    r = deliver(generic(out2), rt_a, "S1", false, "{patient_id}/x.dcm");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Delivery failed: Failed to create output directory " + (out2 / "PAT001").string() +
                                       ": Not a directory (os error 20)");
    EXPECT_TRUE(h.log_rows().empty());

    // The RTSTRUCT cannot be read: the row is rejected with the error and no file remains.
    r = deliver(generic(out2), h.dir.path() / "missing.dcm", "S1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(h.log_rows(), std::vector<std::string>{"generic_folder|folder|" + out2.string() + "|" + out2.string() +
                                                     "|S1|DELIVERY_REJECTED|failed|1|No such file or directory (os "
                                                     "error 2)|<null>"});
    EXPECT_EQ(files_in(out2), std::vector<std::string>{"PAT001"});
}

TEST_F(FolderRoute, LinksInsideTheTargetAreNotFollowedButAConfiguredLinkedFolderWorks) {
    const fs::path outside = h.dir.path() / "outside";
    fs::create_directories(outside);

    // A subfolder of the name that is a link out of the output folder.
    fs::create_directories(out);
    fs::create_directory_symlink(outside, out / "PAT001");
    auto r = deliver(generic(out), rt_a, "S1", false, "{patient_id}/x.dcm");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Delivery failed: Failed to create output directory " + (out / "PAT001").string() +
                                       ": Not a directory (os error 20)");
    EXPECT_TRUE(files_in(outside).empty());

    // A source folder swapped for a link after it was checked.
    const fs::path root = h.dir.path() / "in";
    const fs::path src = root / "ct";
    fs::create_directories(src);
    auto checked = resolve_series_source_path(out, true, src.string(), resolve_allowed_roots({root}));
    ASSERT_TRUE(checked);
    fs::rename(src, root / "ct.old");
    fs::create_directory_symlink(outside, src);
    r = deliver(*checked, rt_a, "S1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(files_in(outside).empty());
    EXPECT_TRUE(files_in(root / "ct.old").empty());
    EXPECT_TRUE(h.log_rows().empty());

    // The operator's own output folder may be a link: one that no configuration named is
    // resolved when the delivery starts.
    const fs::path real_out = h.dir.path() / "real-out";
    fs::create_directories(real_out);
    fs::create_directory_symlink(real_out, h.dir.path() / "linked-out");
    ASSERT_TRUE(deliver(generic(h.dir.path() / "linked-out"), rt_a, "S1"));
    EXPECT_EQ(files_in(real_out), std::vector<std::string>{kName});
}

TEST_F(FolderRoute, ARootSwappedForALinkAfterTheConfigurationWasAppliedLeadsNowhereNew) {
    const fs::path root = h.dir.path() / "in";
    const fs::path outside = h.dir.path() / "outside";
    struct Case {
        const char* name;
        bool to_source_folder;
        fs::path swapped;  // the root replaced by a link to `outside` after the configuration was applied
        const char* strategy;
        const char* state;  // of the route's row, if it has one
    };
    const Case cases[] = {
        {"a watch root, delivering to the series' source folder", true, root, "source_folder", "DELIVERY_BLOCKED"},
        {"the output folder", false, out, "generic_folder", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& d : {root, out, outside}) fs::remove_all(d);
        for (const auto& d : {root / "ct", out, outside / "ct"}) fs::create_directories(d);
        (void)h.sql("DELETE FROM delivery_log");
        auto source = h.series("1.2.3");
        source.source_path = (root / "ct").string();
        config::OutputsConfig o;
        o.mode = config::OutputMode::FolderOnly;
        o.folder = config::FolderOutputConfig{out, true, "{series_uid}.dcm", c.to_source_folder};
        h.manager->apply_outputs(o, {root}, std::nullopt);

        fs::rename(c.swapped, c.swapped.string() + ".real");
        fs::create_directory_symlink(outside, c.swapped);
        const DeliveryOutcome outcome = h.manager->deliver_rtstruct(source, rt_a, "S1", DeliveryFilter{});
        fs::remove(c.swapped);
        fs::rename(c.swapped.string() + ".real", c.swapped);

        EXPECT_EQ(outcome.errors.size(), 1u);
        for (const auto& e : outcome.errors) EXPECT_EQ(e.rfind("folder: ", 0), 0u) << e;
        EXPECT_EQ(files_in(outside), std::vector<std::string>{"ct"});
        EXPECT_EQ(files_in(outside / "ct"), std::vector<std::string>{});
        EXPECT_EQ(h.sql("SELECT count(*) FROM delivery_log WHERE state = 'DELIVERED'"), std::vector<std::string>{"0"});
        EXPECT_EQ(h.sql("SELECT strategy, state FROM delivery_log"),
                  c.state ? std::vector<std::string>{std::string(c.strategy) + "|" + c.state}
                          : std::vector<std::string>{});
    }
    // The output folder's refusal says why: where it leads now, and where it led when the
    // configuration was applied.
    EXPECT_EQ(h.count("Folder delivery failed"), 1u);
    for (const auto& e : h.cap->entries()) {
        if (e.message != "Folder delivery failed") continue;
        EXPECT_EQ(*e.field("error"), "Delivery failed: Output folder " + out.string() + " now leads to " +
                                         fs::weakly_canonical(outside).string() + ", not to " +
                                         fs::weakly_canonical(out).string() +
                                         " where it led when the configuration was applied; refusing to write "
                                         "elsewhere");
    }
}

// An output folder behind a link that led nowhere when the configuration was applied (a share
// mounted later) is written to neither before nor after the share comes: the refusal says it
// could not be resolved then, and applying the configuration again is what makes it usable.
TEST_F(FolderRoute, AnOutputFolderThatCouldNotBeResolvedWhenAppliedWaitsForTheConfigurationToBeAppliedAgain) {
    const fs::path share = h.dir.path() / "mnt" / "share";
    const fs::path linked_out = h.dir.path() / "linked" / "out";
    fs::create_directories(linked_out.parent_path().parent_path());
    fs::create_directory_symlink(share, linked_out.parent_path());
    config::OutputsConfig o;
    o.mode = config::OutputMode::FolderOnly;
    o.folder = config::FolderOutputConfig{linked_out, true, "{series_uid}.dcm", false};
    config::ElektaMonacoConfig indexed;
    indexed.enabled = true;
    indexed.delivery_strategy = config::ElektaDeliveryStrategy::ElektaIndexedFolder;
    h.manager->apply_outputs(o, {}, indexed);

    const std::string refusal = "Delivery failed: Output folder " + linked_out.string() +
                                " could not be resolved when the configuration was applied; applying the "
                                "configuration again resolves it";
    for (bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "the share mounted since" : "the share still missing");
        if (mounted) fs::create_directories(share);
        const DeliveryOutcome outcome = h.manager->deliver_rtstruct(series, rt_a, "S1", DeliveryFilter{});
        EXPECT_EQ(outcome.errors, (std::vector<std::string>{"folder: " + refusal, "elekta_indexed: " + refusal}));
        EXPECT_TRUE(h.log_rows().empty());
        EXPECT_FALSE(fs::exists(share / "out"));
    }

    // Applied again, the folder leads into the share.
    h.manager->apply_outputs(o, {}, std::nullopt);
    const DeliveryOutcome outcome = h.manager->deliver_rtstruct(series, rt_a, "S1", DeliveryFilter{});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{});
    EXPECT_EQ(files_in(share / "out"), std::vector<std::string>{"1.2.3.dcm"});
}

// An output folder, or a source folder, that the service may write but not list (mode 0300, a
// share that squashes root) takes the RTSTRUCT, in a subfolder made there too. Root is let
// through anyway: an account without privileges delivers, with a database of its own.
TEST(FolderRouteUnprivileged, AFolderThatMayBeWrittenButNotListedTakesTheFile) {
    if (!test_support::can_run_unprivileged()) GTEST_SKIP() << "needs root to switch accounts";
    util::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0711), 0);
    const fs::path share = fs::canonical(t.path()) / "share", src = fs::canonical(t.path()) / "src";
    for (const fs::path& d : {share, src}) {
        fs::create_directory(d);
        ASSERT_EQ(::chown(d.c_str(), test_support::kUnprivilegedUid, test_support::kUnprivilegedGid), 0);
        ASSERT_EQ(::chmod(d.c_str(), 0300), 0);
    }
    const std::string named = "{patient_id}/{series_uid}.dcm";
    const int status = test_support::run_unprivileged([&] {
        Harness own;
        const database::SeriesRecord series = own.add_series(ct_series("1.2.3"));
        const fs::path rt = own.write_rtstruct("a.dcm");
        bool all = true;
        for (const ResolvedFolder& target : {generic(share), ResolvedFolder{src, DeliveryStrategy::SourceFolder, true, src}}) {
            auto r = own.manager->deliver_to_folder(target, named, series, rt, "S1", false);
            if (!r) std::fprintf(stderr, "%s: %s\n", target.path.c_str(), r.error().display().c_str());
            all = all && r;
        }
        return all;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(files_in(share / "PAT001"), std::vector<std::string>{"1.2.3.dcm"});
    EXPECT_EQ(files_in(src), std::vector<std::string>{"1.2.3.dcm"});
}

class Placement : public ::testing::Test {
protected:
    util::TempDir dir{"dravlin-place"};
    util::UniqueFd fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};

    std::string make_tmp(const std::string& text) {
        auto t = util::create_temp_file_at(fd.get(), "final.dcm", 0600);
        EXPECT_TRUE(t);
        EXPECT_TRUE(util::write_all(t->fd.get(), text));
        return t->name;
    }
};

TEST_F(Placement, TemporaryNamesAreFreshAndDistinctPerDelivery) {
    auto a = util::create_temp_file_at(fd.get(), "x.dcm", 0600).value();
    auto b = util::create_temp_file_at(fd.get(), "x.dicom", 0600).value();  // the same name once the extension goes
    EXPECT_NE(a.name, b.name);
    for (const auto& n : {a.name, b.name}) {
        EXPECT_EQ(n.rfind("x.", 0), 0u) << n;
        EXPECT_EQ(util::path_extension(n), "tmp") << n;
    }
}

TEST_F(Placement, ARefusedRenameFallsBackToACopyAndNeverReplacesUnasked) {
    const auto refuse = [](int, const char*, int, const char*, unsigned) {
        errno = EXDEV;
        return -1;
    };
    // Fallback copy to a new name and over an existing one.
    auto tmp = make_tmp("one");
    EXPECT_EQ(detail::place_file(fd.get(), tmp, "final.dcm", false, refuse).status, detail::PlaceStatus::Placed);
    tmp = make_tmp("two");
    EXPECT_EQ(detail::place_file(fd.get(), tmp, "final.dcm", true, refuse).status, detail::PlaceStatus::Placed);
    EXPECT_EQ(file_text(dir.path() / "final.dcm"), "two");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"final.dcm"});

    // Without `replace` an existing name is reported, through the rename and through the copy.
    tmp = make_tmp("three");
    EXPECT_EQ(detail::place_file(fd.get(), tmp, "final.dcm", false).status, detail::PlaceStatus::Taken);
    EXPECT_EQ(detail::place_file(fd.get(), tmp, "final.dcm", false, refuse).status, detail::PlaceStatus::Taken);
    EXPECT_EQ(file_text(dir.path() / "final.dcm"), "two");
    EXPECT_EQ(file_text(dir.path() / tmp), "three");

    // Neither works: both errors come back and the temporary file is gone.
    fs::create_directory(dir.path() / "taken.dcm");
    auto res = detail::place_file(fd.get(), tmp, "taken.dcm", true, refuse);
    EXPECT_EQ(res.status, detail::PlaceStatus::Failed);
    EXPECT_EQ(res.rename_error.code, EXDEV);
    EXPECT_EQ(res.copy_error.code, EISDIR);
    EXPECT_FALSE(fs::exists(dir.path() / tmp));
}

TEST_F(Placement, TheSopOfAnExistingFileIsReadOnlyFromARegularFileOpenedUnderItsName) {
    // An RTSTRUCT outside the folder, and names in the folder that lead to it or would block.
    ASSERT_TRUE(dicom::init_dcmtk());
    const util::TempDir elsewhere{"dravlin-elsewhere"};
    const fs::path outside = elsewhere / "rt.dcm";
    ASSERT_TRUE(make_rtstruct({})->saveFile(outside.c_str(), EXS_LittleEndianExplicit).good());
    const std::string sop = *RtstructSpec{}.sop_instance;
    fs::copy_file(outside, dir.path() / "own.dcm");
    fs::create_symlink(outside, dir.path() / "link.dcm");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.dcm").c_str(), 0600), 0);

    EXPECT_EQ(detail::existing_sop_uid(fd.get(), "own.dcm").value(), sop);
    // A link planted under the name is not followed, nor is a FIFO waited on.
    for (const char* name : {"link.dcm", "fifo.dcm", "missing.dcm"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(detail::existing_sop_uid(fd.get(), name).value(), std::nullopt);
    }
}

// A file at the output name that its share fails to look at or to open is unread, never taken for
// no instance of ours (a numbered copy beside it would deliver the RTSTRUCT twice).
TEST_F(Placement, AnExistingFileItsShareFailsToOpenIsUnreadNotAnotherFile) {
    using test_support::FaultShare;
    ASSERT_TRUE(dicom::init_dcmtk());
    const util::TempDir share_dir{"dravlin-share"};
    const fs::path backing = share_dir / "backing", mount = share_dir / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    ASSERT_TRUE(make_rtstruct({})->saveFile((backing / "own.dcm").c_str(), EXS_LittleEndianExplicit).good());
    const std::string sop = *RtstructSpec{}.sop_instance;
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        const util::UniqueFd shared(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(shared.valid());
        for (const auto op : {FaultShare::Op::Open, FaultShare::Op::Stat}) {
            for (const int error : {EIO, ESTALE, EACCES}) {
                SCOPED_TRACE(util::os_error_text(error));
                const auto rule = share.add({"own.dcm", op, FaultShare::Mode::Fail, {}, 0, error});
                const auto held = detail::existing_sop_uid(shared.get(), "own.dcm");
                share.remove(rule);
                ASSERT_FALSE(held.has_value());
                EXPECT_EQ(held.error().cause, dicom::ParseError::Cause::Read);
                EXPECT_EQ(held.error().display(), "IO error: " + util::os_error_text(error));
                EXPECT_EQ(detail::existing_sop_uid(shared.get(), "own.dcm").value(), sop);
            }
        }
    });
    if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace dravlin::delivery
