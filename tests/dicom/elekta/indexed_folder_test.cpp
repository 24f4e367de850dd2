/*
 * Checks committing an RTSTRUCT into a patient folder that holds an RTDIR.dir index, a CT series
 * index and slice files. The commit writes the object as RTSTRUCT_<SOP>, backs up the previous
 * index under the journal directory, appends a record to the index and writes a JSON journal. The
 * IndexedFolderTest fixture builds a fresh folder in a TempDir and shortens lock retries. Tests
 * cover preconditions, conflicts, the folder lock and its age limit, an index changed by another
 * writer, backup pruning, concurrent commits, and entries planted under names the commit uses.
 * tree snapshots show that failing paths write nothing.
 */
#include "dravlin/dicom/elekta/indexed_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "pinned_file.hpp"
#include "rtstruct_fixture.hpp"

namespace dravlin::dicom::elekta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_rtstruct;
using testing::RefFrame;
using testing::RefSeries;
using testing::RtstructSpec;

// SetUp writes CT_<kSeries>.dir and a CT_<uid> file for each of kSlices. record puts kSeries and
// kFrame into the expected index record.
const std::string kSeries = "1.2.826.0.1.3680043.9.1.500";
const std::string kFrame = "1.2.826.0.1.3680043.9.1.400";
const std::string kSop = "1.2.826.0.1.3680043.9.1.100";
const std::vector<std::string> kSlices = {"1.2.826.0.1.3680043.9.1.501", "1.2.826.0.1.3680043.9.1.502"};

// An index as Monaco writes it: CRLF, one CT record.
const std::string kIndex =
    "!Version=2\r\nCT\r\n1.2.840.10008.5.1.4.1.1.2\r\n1.2.826.0.1.3680043.9.1.501\r\n"
    "1.2.826.0.1.3680043.9.1.500\r\n";

// The exact text a commit is expected to append for an RTSTRUCT with this SOP, with CRLF endings.
// Tests compare whole index files against kIndex followed by these records.
std::string record(const std::string& sop) {
    return "RTSTRUCT\r\n1.2.840.10008.5.1.4.1.1.481.3\r\n" + sop + "\r\n" + kSeries +
           "\r\nNO_ID\r\nNO_DESCRIPTION\r\n" + kFrame + "\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n";
}

// A failed read becomes a marker string, so an EXPECT_EQ reports a mismatch instead of
// dereferencing an empty result.
std::string slurp(const fs::path& p) {
    auto r = util::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

void set_mtime(const fs::path& p, util::SystemTime t) {
    // atime and mtime both get the same time, split into whole seconds and the nanosecond rest;
    // for example, 1.5 s after the epoch becomes {1, 500000000}. Flag 0 follows symlinks.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Every file below dir with its content: a snapshot to prove that nothing was written.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads keep a missing dir from throwing and yield an empty map instead.
    // Directories map to <dir>, so even a new empty directory changes the snapshot.
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec))
        out[it->path().lexically_relative(dir).string()] = it->is_regular_file() ? slurp(it->path()) : "<dir>";
    return out;
}

class IndexedFolderTest : public ::testing::Test {
protected:
    // Some tests call this again after removing P to get a fresh folder. Three lock attempts 5 ms
    // apart keep the held-lock cases short.
    void SetUp() override {
        ASSERT_TRUE(init_dcmtk());
        ASSERT_TRUE(util::create_dir_all(P));
        ASSERT_TRUE(util::write_file(P / "RTDIR.dir", kIndex));
        ASSERT_TRUE(util::write_file(P / ("CT_" + kSeries + ".dir"), "ct index"));
        for (const auto& s : kSlices) ASSERT_TRUE(util::write_file(P / ("CT_" + s), "slice"));
        options.lock.attempts = 3;
        options.lock.retry_wait = 5ms;
    }

    // Uses the fixture defaults for everything except the SOP and ROI name. A different roi gives
    // different bytes under the same SOP, which the conflict test relies on.
    std::unique_ptr<DcmFileFormat> rtstruct(const std::string& sop = kSop, const std::string& roi = "PTV") {
        RtstructSpec spec;
        spec.sop_instance = sop;
        spec.roi_name = roi;
        return make_rtstruct(spec);
    }

    // The identity is read from the object itself. The precondition test calls commit_rtstruct
    // directly so it can pass an edited identity.
    IndexedResult<IndexedCommit> commit(DcmFileFormat& ff) {
        return commit_rtstruct(P, ff, RtstructIdentity::from_object(ff), J, options);
    }

    // tmp is declared first so that P, J and backups, which are built from it, are initialised
    // after it. backups lies inside the journal directory J.
    util::TempDir tmp{"elekta-commit"};
    fs::path P = tmp / "Smith^John 01";
    fs::path J = tmp / "elekta-journal";
    fs::path backups = J / "rtdir-backups";
    CommitOptions options;
};

TEST_F(IndexedFolderTest, CommitWritesObjectIndexBackupAndJournal) {
    auto ff = rtstruct();
    auto r = commit(*ff);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->already_present);
    EXPECT_EQ(r->object_path, P / ("RTSTRUCT_" + kSop));

    // The object on disk is the dataset encoded in implicit little endian, byte for byte. The
    // backup holds the index as it was before the append, named from the folder's base with
    // counter 000.
    auto bytes = encode_implicit_le_dataset(*ff);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(slurp(r->object_path), *bytes);
    EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex + record(kSop));
    EXPECT_EQ(slurp(backups / "SmithJohn01-000.dir"), kIndex);
    EXPECT_EQ(slurp(J / ("rtdir-" + kSop + ".json")),
              "{\n"
              "  \"patient_folder\": \"" + P.string() + "\",\n"
              "  \"sop_instance_uid\": \"" + kSop + "\",\n"
              "  \"object_written\": true,\n"
              "  \"index_updated\": true,\n"
              "  \"rtdir_backup\": \"" + (backups / "SmithJohn01-000.dir").string() + "\",\n"
              "  \"detail\": null\n"
              "}");
    // The journal and backup directories get mode 0700. The 07777 mask also catches setuid, setgid
    // and sticky bits.
    struct stat st{};
    ASSERT_EQ(::stat(J.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(backups.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // No lock and no temporary file left behind.
    for (const auto& [name, _] : tree(tmp.path())) {
        EXPECT_EQ(name.find(".lock"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }

    // The same RTSTRUCT again: nothing is written and no lock is taken (a held lock does not matter).
    ASSERT_TRUE(util::write_file(P / ".dravlin-rtdir.lock", "999\n"));
    const auto before = tree(tmp.path());
    auto again = commit(*rtstruct());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->already_present);
    EXPECT_EQ(again->object_path, r->object_path);
    EXPECT_EQ(tree(tmp.path()), before);
}

TEST_F(IndexedFolderTest, IndexedSopWithOtherContentIsAConflict) {
    // The index already lists the SOP. With no object file the commit is a conflict. With a
    // 10-byte file and a different RTSTRUCT, the message gives both sizes.
    ASSERT_TRUE(util::write_file(P / "RTDIR.dir", kIndex + record(kSop)));
    const auto before = tree(tmp.path());
    auto missing = commit(*rtstruct());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IndexedFolderError::Kind::Conflict);
    EXPECT_EQ(missing.error().display(), "conflito no SOP " + kSop +
                                             ": ja indexado com conteudo diferente (indexado mas o arquivo nao esta "
                                             "na pasta)");
    EXPECT_EQ(tree(tmp.path()), before);

    ASSERT_TRUE(util::write_file(P / ("RTSTRUCT_" + kSop), "0123456789"));
    auto ff = rtstruct(kSop, "OTHER");
    const auto size = encode_implicit_le_dataset(*ff)->size();
    auto differs = commit(*ff);
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().display(), "conflito no SOP " + kSop + ": ja indexado com conteudo diferente (10 bytes em "
                                                                     "disco vs " + std::to_string(size) + " a gravar)");
}

TEST_F(IndexedFolderTest, PreconditionsAndHostileUids) {
    auto ff = rtstruct();
    const RtstructIdentity good = RtstructIdentity::from_object(*ff);
    struct Case {
        const char* name;
        void (*edit)(RtstructIdentity&, const fs::path& P);
        std::string expected;
    };
    const std::string p = P.string();
    // Each edit breaks one rule. UIDs must be non-blank and valid DICOM UIDs: no '/', no line
    // breaks, and 65 characters is too long. There must be exactly one referenced series and a
    // frame of reference. The folder, a regular-file index, the series' CT_<uid>.dir and every
    // referenced slice must exist. Messages escape control characters, so CR LF shows as \r\n.
    const Case cases[] = {
        {"no SOP", [](RtstructIdentity& id, const fs::path&) { id.sop_instance_uid = " \t"; },
         "RTSTRUCT sem SOPInstanceUID"},
        {"two series", [](RtstructIdentity& id, const fs::path&) { id.referenced_series_uids.push_back("5.5"); },
         "esperada exatamente 1 serie de CT referenciada, encontradas 2"},
        {"no series", [](RtstructIdentity& id, const fs::path&) { id.referenced_series_uids.clear(); },
         "esperada exatamente 1 serie de CT referenciada, encontradas 0"},
        {"no frame", [](RtstructIdentity& id, const fs::path&) { id.frame_of_reference_uid.reset(); },
         "RTSTRUCT sem FrameOfReferenceUID"},
        {"SOP with a path", [](RtstructIdentity& id, const fs::path&) { id.sop_instance_uid = "1.2/../../evil"; },
         "SOPInstanceUID nao e um UID DICOM valido: \"1.2/../../evil\""},
        {"SOP with a line break", [](RtstructIdentity& id, const fs::path&) { id.sop_instance_uid = "1.2\r\nRTSTRUCT"; },
         "SOPInstanceUID nao e um UID DICOM valido: \"1.2\\r\\nRTSTRUCT\""},
        {"SOP too long", [](RtstructIdentity& id, const fs::path&) { id.sop_instance_uid = std::string(65, '1'); },
         "SOPInstanceUID nao e um UID DICOM valido: \"" + std::string(65, '1') + "\""},
        {"series with a path", [](RtstructIdentity& id, const fs::path&) { id.referenced_series_uids = {"../1"}; },
         "ReferencedSeriesInstanceUID nao e um UID DICOM valido: \"../1\""},
        {"frame with a line break", [](RtstructIdentity& id, const fs::path&) { id.frame_of_reference_uid = "1\n2"; },
         "FrameOfReferenceUID nao e um UID DICOM valido: \"1\\n2\""},
        {"contour image with a path",
         [](RtstructIdentity& id, const fs::path&) { id.contour_image_sop_uids.push_back("1/2"); },
         "ReferencedSOPInstanceUID nao e um UID DICOM valido: \"1/2\""},
        {"folder missing", [](RtstructIdentity&, const fs::path& P) { fs::rename(P, P.string() + "-gone"); },
         "pasta do paciente inexistente: " + p},
        {"index missing", [](RtstructIdentity&, const fs::path& P) { fs::remove(P / "RTDIR.dir"); },
         "RTDIR.dir ausente em " + p},
        {"index is a directory",
         [](RtstructIdentity&, const fs::path& P) {
             // An index that is a directory gets the same message as a missing index.
             fs::remove(P / "RTDIR.dir");
             fs::create_directory(P / "RTDIR.dir");
         },
         "RTDIR.dir ausente em " + p},
        {"CT series index missing", [](RtstructIdentity&, const fs::path& P) { fs::remove(P / ("CT_" + kSeries + ".dir")); },
         "CT_" + kSeries + ".dir ausente \u2014 esta pasta nao contem a serie de CT referenciada"},
        {"three slices missing",
         [](RtstructIdentity& id, const fs::path&) {
             // The three added UIDs have no CT_ file in P, so the message counts 3 missing slices.
             id.contour_image_sop_uids.insert(id.contour_image_sop_uids.end(), {"7.1", "7.2", "7.3"});
         },
         "3 corte(s) de CT referenciados nao estao na pasta"},
    };
    for (const auto& c : cases) {
        util::TempDir fresh("elekta-pre");
        // Each case on its own copy of the folder.
        fs::remove_all(P.string() + "-gone");
        fs::remove_all(P);
        SetUp();
        RtstructIdentity id = good;
        c.edit(id, P);
        const auto before = tree(tmp.path());
        auto r = commit_rtstruct(P, *ff, id, J, options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, IndexedFolderError::Kind::Precondition) << c.name;
        EXPECT_EQ(r.error().display(), "pre-condicao nao satisfeita: " + c.expected) << c.name;
        // Equal snapshots show that a failed precondition writes nothing, not even the journal
        // directory.
        EXPECT_EQ(tree(tmp.path()), before) << c.name;
    }
    // The SOP check comes before anything on disk is looked at.
    RtstructIdentity empty;
    // With an empty identity and a folder that does not exist, the SOP error is still the one
    // reported.
    auto r = commit_rtstruct(tmp / "no" / "such" / "folder", *ff, empty, J, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "pre-condicao nao satisfeita: RTSTRUCT sem SOPInstanceUID");
}

TEST_F(IndexedFolderTest, RtstructWithoutContourImagesAndBadIndex) {
    RtstructSpec spec;
    // One frame referencing the CT series with no contour image UIDs, so there are no slices to
    // check.
    spec.frames = {RefFrame{kFrame, {RefSeries{kSeries, {}}}}};
    auto ff = make_rtstruct(spec);
    // A broken index stops the commit before anything is written.
    ASSERT_TRUE(util::write_file(P / "RTDIR.dir", "!Version=3\r\n"));
    auto bad = commit(*ff);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IndexedFolderError::Kind::Rtdir);
    EXPECT_EQ(bad.error().display(), "layout de RTDIR nao suportado: esperado !Version=2, encontrado !Version=3");
    ASSERT_TRUE(util::write_file(P / "RTDIR.dir", "!Version=2\r\n\xff\r\n"));
    auto latin = commit(*ff);
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().display(), "erro de IO: stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(J));

    // An index with LF endings gets its record appended with LF, so the commit follows the file's
    // line ending. lf_record is record() with each CRLF replaced by LF.
    ASSERT_TRUE(util::write_file(P / "RTDIR.dir", "!Version=2\n"));
    auto ok = commit(*ff);
    ASSERT_TRUE(ok) << ok.error().display();
    std::string lf_record = record(kSop);
    for (std::size_t i; (i = lf_record.find("\r\n")) != std::string::npos;) lf_record.replace(i, 2, "\n");
    EXPECT_EQ(slurp(P / "RTDIR.dir"), "!Version=2\n" + lf_record);
}

TEST_F(IndexedFolderTest, HeldLockStaleLockAndFutureLock) {
    const fs::path lock = P / ".dravlin-rtdir.lock";
    // A lock file with a fresh mtime counts as held. After the attempts run out, the commit fails
    // without removing the lock, writing the object or creating J.
    ASSERT_TRUE(util::write_file(lock, "4242\n"));
    auto held = commit(*rtstruct());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, IndexedFolderError::Kind::LockNotAcquired);
    EXPECT_EQ(held.error().display(), "lock da pasta " + P.string() + " nao adquirido");
    EXPECT_EQ(slurp(lock), "4242\n");  // another writer's lock is not ours to remove
    EXPECT_FALSE(fs::exists(P / ("RTSTRUCT_" + kSop)));
    EXPECT_FALSE(fs::exists(J));

    // An mtime in the future does not make the lock stale. One 121 s old is past the 120 s limit,
    // so the lock is taken over and removed when the commit ends.
    set_mtime(lock, std::chrono::system_clock::now() + 1h);
    EXPECT_FALSE(commit(*rtstruct()));

    set_mtime(lock, std::chrono::system_clock::now() - 121s);
    auto taken = commit(*rtstruct());
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(IndexedFolderTest, LockAgeBoundaryAndContent) {
    const fs::path lock = P / ".dravlin-rtdir.lock";
    {
        // The guard writes this process's pid and a newline. A second acquire in the same process
        // is refused like any other, and leaving the scope removes the file.
        auto guard = acquire_rtdir_lock(P, options.lock);
        ASSERT_TRUE(guard);
        EXPECT_EQ(slurp(lock), std::to_string(::getpid()) + "\n");
        auto second = acquire_rtdir_lock(P, options.lock);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, IndexedFolderError::Kind::LockNotAcquired);
    }
    EXPECT_FALSE(fs::exists(lock));

    const util::SystemTime mtime = std::chrono::system_clock::now() - 1h;
    ASSERT_TRUE(util::write_file(lock, "1\n"));
    set_mtime(lock, mtime);
    // now is injected so the age is exact. At mtime + 120 s the lock is still held and stays in
    // place; at 120 s + 1 ms it is stale and is taken.
    RtdirLockOptions at_120 = options.lock;
    at_120.now = [&] { return mtime + 120s; };
    EXPECT_FALSE(acquire_rtdir_lock(P, at_120));
    EXPECT_TRUE(fs::exists(lock));
    RtdirLockOptions past_120 = options.lock;
    past_120.now = [&] { return mtime + 120s + 1ms; };
    EXPECT_TRUE(acquire_rtdir_lock(P, past_120));

    // A file where the patient folder should be: the lock cannot be created at all.
    auto io = acquire_rtdir_lock(P / "RTDIR.dir", options.lock);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().display(), "erro de IO: Not a directory (os error 20)");
}

TEST_F(IndexedFolderTest, IndexChangedUnderUs) {
    // The lock's clock is read only while a lock file is in the way, after the index was validated:
    // that is where another writer changes the index.
    const fs::path lock = P / ".dravlin-rtdir.lock";
    ASSERT_TRUE(util::write_file(lock, "1\n"));
    set_mtime(lock, std::chrono::system_clock::now() - 1h);
    // The stale lock makes the commit call now while it waits. The callback rewrites the index
    // then, after validation and before the compare-and-replace. By that point the object and
    // backup are already written, so the journal shows object_written true, index_updated false
    // and the reason. The lock and the index temporary are still removed.
    options.lock.now = [this] {
        (void)util::write_file(P / "RTDIR.dir", kIndex + "CT\r\n");
        return std::chrono::system_clock::now();
    };
    auto r = commit(*rtstruct());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexedFolderError::Kind::IndexChanged);
    EXPECT_EQ(r.error().display(), "o RTDIR.dir mudou entre a validacao e o commit; operacao abortada");
    EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex + "CT\r\n");
    EXPECT_TRUE(fs::exists(P / ("RTSTRUCT_" + kSop)));
    EXPECT_EQ(slurp(backups / "SmithJohn01-000.dir"), kIndex);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(P / "RTDIR.dir.tmp"));
    EXPECT_EQ(slurp(J / ("rtdir-" + kSop + ".json")),
              "{\n"
              "  \"patient_folder\": \"" + P.string() + "\",\n"
              "  \"sop_instance_uid\": \"" + kSop + "\",\n"
              "  \"object_written\": true,\n"
              "  \"index_updated\": false,\n"
              "  \"rtdir_backup\": \"" + (backups / "SmithJohn01-000.dir").string() + "\",\n"
              "  \"detail\": \"commit do indice falhou: o RTDIR.dir mudou entre a validacao e o commit; operacao "
              "abortada\"\n"
              "}");

    // Retried once the other writer is done: the object file of the failed attempt is replaced.
    options.lock.now = nullptr;
    auto retry = commit(*rtstruct());
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex + "CT\r\n" + record(kSop));
}

TEST_F(IndexedFolderTest, EveryStepStaysInTheFolderOpenedAtTheStart) {
    // A complete patient folder elsewhere, which a write by path would take without complaint.
    const fs::path elsewhere = tmp / "elsewhere";
    fs::copy(P, elsewhere, fs::copy_options::recursive);
    const auto elsewhere_before = tree(elsewhere);
    const fs::path real = tmp / "real";

    // The folder is swapped for a link to it while the commit waits for the lock, after the
    // checks and the read of the index.
    ASSERT_TRUE(util::write_file(P / ".dravlin-rtdir.lock", "1\n"));
    set_mtime(P / ".dravlin-rtdir.lock", std::chrono::system_clock::now() - 1h);
    bool swapped = false;
    // The first call to now, made while waiting on the stale lock, renames the folder to real and
    // puts a symlink to elsewhere at P. The commit still writes the object and index into real and
    // leaves elsewhere unchanged. object_path is still reported under P.
    options.lock.now = [&] {
        if (!swapped) {
            fs::rename(P, real);
            fs::create_directory_symlink(elsewhere, P);
            swapped = true;
        }
        return std::chrono::system_clock::now();
    };
    auto ff = rtstruct();
    auto r = commit(*ff);
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->object_path, P / ("RTSTRUCT_" + kSop));

    EXPECT_EQ(tree(elsewhere), elsewhere_before);
    EXPECT_EQ(slurp(real / ("RTSTRUCT_" + kSop)), *encode_implicit_le_dataset(*ff));
    EXPECT_EQ(slurp(real / "RTDIR.dir"), kIndex + record(kSop));
    for (const auto& [name, _] : tree(real)) {
        EXPECT_EQ(name.find(".lock"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST_F(IndexedFolderTest, KeepsTheFiveNewestBackups) {
    const auto t0 = std::chrono::system_clock::now() - 1h;
    // The names come back sorted, because tree returns a std::map.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& [name, _] : tree(backups)) out.push_back(name);
        return out;
    };
    std::vector<std::vector<std::string>> after;
    for (int i = 0; i < 8; ++i) {
        const std::string sop = "1.2.826.0.1.3680043.9.2." + std::to_string(i);
        auto r = commit(*rtstruct(sop));
        ASSERT_TRUE(r) << r.error().display();
        // Each backup a minute newer than the one before, whatever the file system's clock step.
        auto journal = slurp(J / ("rtdir-" + sop + ".json"));
        auto pos = journal.find("rtdir-backups/");
        ASSERT_NE(pos, std::string::npos);
        const std::string name = journal.substr(pos + 14, journal.find('"', pos) - pos - 14);
        set_mtime(backups / name, t0 + std::chrono::minutes(i));
        after.push_back(names());
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(after[4], (V{"SmithJohn01-000.dir", "SmithJohn01-001.dir", "SmithJohn01-002.dir",
                           "SmithJohn01-003.dir", "SmithJohn01-004.dir"}));
    // The sixth commit takes counter 005 and prunes 000, the oldest. The next two expectations
    // show that a new backup takes the lowest free counter and that pruning goes by mtime, not by
    // counter.
    EXPECT_EQ(after[5], (V{"SmithJohn01-001.dir", "SmithJohn01-002.dir", "SmithJohn01-003.dir",
                           "SmithJohn01-004.dir", "SmithJohn01-005.dir"}));
    // The seventh reuses counter 000 and keeps it.
    EXPECT_EQ(after[6], (V{"SmithJohn01-000.dir", "SmithJohn01-002.dir", "SmithJohn01-003.dir",
                           "SmithJohn01-004.dir", "SmithJohn01-005.dir"}));
    // The eighth reuses 001; the oldest (002) goes, not the newer 000.
    EXPECT_EQ(after[7], (V{"SmithJohn01-000.dir", "SmithJohn01-001.dir", "SmithJohn01-003.dir",
                           "SmithJohn01-004.dir", "SmithJohn01-005.dir"}));
    // Each backup holds the index as it was before its own commit.
    EXPECT_EQ(slurp(backups / "SmithJohn01-001.dir"),
              kIndex + record("1.2.826.0.1.3680043.9.2.0") + record("1.2.826.0.1.3680043.9.2.1") +
                  record("1.2.826.0.1.3680043.9.2.2") + record("1.2.826.0.1.3680043.9.2.3") +
                  record("1.2.826.0.1.3680043.9.2.4") + record("1.2.826.0.1.3680043.9.2.5") +
                  record("1.2.826.0.1.3680043.9.2.6"));
}

TEST_F(IndexedFolderTest, BackupBasesAndPruningScope) {
    struct Case {
        fs::path folder;
        const char* base;
    };
    // The base keeps Unicode letters and digits plus _ and -, and drops other characters such as
    // ^, space and the dot. A path ending in / uses its last component. A last component of .. or
    // the root itself gets the fallback base, whereas ^^^ strips to an empty base.
    const Case cases[] = {
        {"/data/Smith^John 01", "SmithJohn01"}, {"/data/Smith^John 01/", "SmithJohn01"},
        {"/data/Jos\u00e9_\u540d-2", "Jos\u00e9_\u540d-2"}, {"/data/a/..", "sem-nome"},
        {"/", "sem-nome"}, {"/data/^^^", ""}, {"/data/x.y", "xy"},
        // Letters and digits in the Unicode sense, not only those of the C library's locale.
        {"/data/A\u00b2B", "A\u00b2B"}, {"/data/x\u0663\u216b!", "x\u0663\u216b"},
    };
    for (const auto& c : cases) EXPECT_EQ(patient_folder_backup_base(c.folder), c.base) << c.folder;

    // Folders with bases ab and ab-c do not prune each other; names with other counters do not count.
    ASSERT_TRUE(util::create_dir_all(backups));
    // Five two-hour-old backups of base ab-c, plus two ab names with two-digit and five-digit
    // counters. None of them counts toward ab's five, so after six ab backups only ab-000, the
    // oldest of ab's own, is pruned.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(util::write_file(backups / fmt::format("ab-c-{:03}.dir", i), "x"));
        set_mtime(backups / fmt::format("ab-c-{:03}.dir", i), std::chrono::system_clock::now() - 2h);
    }
    ASSERT_TRUE(util::write_file(backups / "ab-00.dir", "x"));
    ASSERT_TRUE(util::write_file(backups / "ab-00000.dir", "x"));
    set_mtime(backups / "ab-00.dir", std::chrono::system_clock::now() - 3h);
    for (int i = 0; i < 6; ++i) {
        auto b = backup_rtdir(J, tmp / "ab", "index " + std::to_string(i));
        ASSERT_TRUE(b) << b.error().display();
        // Each backup gets an mtime a minute after the previous one, so their age order is fixed.
        set_mtime(*b, std::chrono::system_clock::now() - 1h + std::chrono::minutes(i));
    }
    std::vector<std::string> left;
    for (const auto& [name, _] : tree(backups)) left.push_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{"ab-00.dir", "ab-00000.dir", "ab-001.dir", "ab-002.dir", "ab-003.dir",
                                              "ab-004.dir", "ab-005.dir", "ab-c-000.dir", "ab-c-001.dir",
                                              "ab-c-002.dir", "ab-c-003.dir", "ab-c-004.dir"}));
    EXPECT_EQ(slurp(backups / "ab-005.dir"), "index 5");

    // A four-digit counter belongs to the folder too.
    ASSERT_TRUE(util::write_file(backups / "ab-1000.dir", "old"));
    set_mtime(backups / "ab-1000.dir", std::chrono::system_clock::now() - 5h);
    auto b = backup_rtdir(J, tmp / "ab", "index 6");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->filename(), "ab-000.dir");
    // Seven of the folder now: the two oldest go, the four-digit one first.
    EXPECT_FALSE(fs::exists(backups / "ab-1000.dir"));
    EXPECT_FALSE(fs::exists(backups / "ab-001.dir"));
    EXPECT_TRUE(fs::exists(backups / "ab-002.dir"));
}

TEST_F(IndexedFolderTest, ConcurrentCommitsOfFoldersWithTheSameBase) {
    // Four patient folders named alike, one journal directory; the SOP UIDs differ only in their
    // last component. Every commit succeeds and every journal names a backup of its own folder.
    constexpr int kFolders = 4, kRounds = 3;
    // Every folder is named PAT, so all four share the backup base PAT in one backups directory.
    // Each index gets its own F<n> line so its backups can be told apart.
    std::vector<fs::path> folders;
    for (int f = 0; f < kFolders; ++f) {
        folders.push_back(tmp / ("site" + std::to_string(f)) / "PAT");
        ASSERT_TRUE(util::create_dir_all(folders.back()));
        ASSERT_TRUE(util::write_file(folders.back() / "RTDIR.dir", kIndex + "F" + std::to_string(f) + "\r\n"));
        ASSERT_TRUE(util::write_file(folders.back() / ("CT_" + kSeries + ".dir"), ""));
        for (const auto& s : kSlices) ASSERT_TRUE(util::write_file(folders.back() / ("CT_" + s), ""));
    }
    std::vector<std::string> failures(kFolders);
    std::vector<std::thread> threads;
    for (int f = 0; f < kFolders; ++f)
        threads.emplace_back([&, f] {
            for (int r = 0; r < kRounds; ++r) {
                // r * kFolders + f gives each thread and round a distinct last component; for
                // example, folder 2 in round 1 commits ...3.6.
                const std::string sop = "1.2.826.0.1.3680043.9.3." + std::to_string(r * kFolders + f);
                auto ff = rtstruct(sop);
                auto res = commit_rtstruct(folders[f], *ff, RtstructIdentity::from_object(*ff), J, options);
                // Each thread writes only its own element of failures, so no lock is needed, and
                // join orders those writes before the reads below.
                if (!res) failures[f] += res.error().display() + "; ";
            }
        });
    for (auto& t : threads) t.join();
    for (int f = 0; f < kFolders; ++f) EXPECT_EQ(failures[f], "") << f;
    for (int f = 0; f < kFolders; ++f) {
        for (int r = 0; r < kRounds; ++r) {
            const std::string sop = "1.2.826.0.1.3680043.9.3." + std::to_string(r * kFolders + f);
            const std::string journal = slurp(J / ("rtdir-" + sop + ".json"));
            EXPECT_NE(journal.find("\"patient_folder\": \"" + folders[f].string() + "\""), std::string::npos) << sop;
            EXPECT_NE(journal.find("\"index_updated\": true"), std::string::npos) << sop;
            EXPECT_NE(journal.find("rtdir-backups/PAT-"), std::string::npos) << sop;
        }
        // Every folder's index holds its own records, appended in order.
        std::string expected = kIndex + "F" + std::to_string(f) + "\r\n";
        for (int r = 0; r < kRounds; ++r) expected += record("1.2.826.0.1.3680043.9.3." + std::to_string(r * kFolders + f));
        EXPECT_EQ(slurp(folders[f] / "RTDIR.dir"), expected);
    }
    // Five backups of the shared base are left, each a whole index of one folder.
    const auto left = tree(backups);
    EXPECT_EQ(left.size(), 5u);
    for (const auto& [name, text] : left) {
        auto doc = RtdirDocument::parse(text);
        EXPECT_TRUE(doc && util::starts_with(text, kIndex + "F")) << name;
    }
}

TEST_F(IndexedFolderTest, JournalNameAndIndexWrites) {
    // The SOP holds letters and a non-ASCII character. The journal file name keeps only digits and
    // dots, giving rtdir-1.2..3.json, while the JSON keeps the UID as given.
    CommitJournal j{"/p", "1.2.abc.3\xC3\xA9", false, false, std::nullopt, std::nullopt};
    // write_commit_journal does not create its directory, so a missing J/deep is an error.
    ASSERT_TRUE(write_commit_journal(J / "deep", j).error().display().size() > 0);  // J/deep does not exist
    ASSERT_TRUE(util::create_dir_all(J));
    ASSERT_TRUE(write_commit_journal(J, j));
    EXPECT_EQ(slurp(J / "rtdir-1.2..3.json"),
              "{\n  \"patient_folder\": \"/p\",\n  \"sop_instance_uid\": \"1.2.abc.3\u00e9\",\n"
              "  \"object_written\": false,\n  \"index_updated\": false,\n  \"rtdir_backup\": null,\n"
              "  \"detail\": null\n}");
    EXPECT_FALSE(fs::exists(J / "rtdir-1.2..3.tmp"));

    // The index is replaced only while it holds the validated text.
    const fs::path index = P / "RTDIR.dir";
    // commit_rtdir_index replaces the index only while its current text equals the expected text.
    // A mismatch is IndexChanged and leaves the file as it was. A missing index is an ENOENT IO
    // error.
    auto changed = commit_rtdir_index(index, kIndex + "x", "new");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, IndexedFolderError::Kind::IndexChanged);
    EXPECT_EQ(slurp(index), kIndex);
    ASSERT_TRUE(commit_rtdir_index(index, kIndex, "new"));
    EXPECT_EQ(slurp(index), "new");
    auto gone = commit_rtdir_index(P / "missing.dir", "", "new");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "erro de IO: No such file or directory (os error 2)");
}

// The type of the entry itself (a link is a link), or 0 when there is none.
mode_t entry_type(const fs::path& p) {
    // lstat reports a symlink as S_IFLNK instead of following it, so a planted link can be checked
    // to still be a link.
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Runs `body`, which must not hang on the FIFO at `fifo` (when there is one). Should it hang
// all the same, the FIFO's other end is opened until it lets go, so that the test fails
// instead of hanging.
template <class R>
R without_hanging_on(const fs::path& fifo, const std::function<R()>& body) {
    // If body blocks opening the FIFO, opening the other end O_RDWR|O_NONBLOCK, which does not
    // block on Linux, lets that open return. The loop repeats every 50 ms until body finishes.
    // get() then returns its result or rethrows its exception.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(30s) != std::future_status::ready) {
        // The bound only ends a hang; it measures nothing.
        ADD_FAILURE() << "held by the FIFO at " << fifo;
        // A writer let go this way may find no reader left: that must not end the test binary.
        std::signal(SIGPIPE, SIG_IGN);
        while (done.wait_for(50ms) != std::future_status::ready) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return done.get();
}

// Others can write in a patient folder. Nothing planted under a name the commit writes through
// (its temporaries, its lock) is opened, followed or waited on, and every file it reads (the
// index, before and under the lock, and an indexed object) must be a regular file of its own:
// anything else refuses the commit, with a reason, the lock released and nothing indexed.
TEST_F(IndexedFolderTest, PlantedObjectsNeitherHoldNorRedirectTheCommit) {
    const std::string p = P.string();
    const std::string object = "RTSTRUCT_" + kSop;
    const std::string io = "erro de IO: ";
    enum Action { Commit, CommitIndexOnly };
    struct Place {
        const char* what;
        fs::path at;
        Action action;
        bool indexed;          // the index already lists the SOP
        std::string outside;   // what the link outside leads to: a file that would pass
        // The expected outcome per planted kind (FIFO, link to a device, directory, link
        // outside): "" for a commit that succeeds.
        std::array<std::string, 4> expected;
    };
    // bytes is what the commit writes. Each outside file holds content that would pass if it were
    // followed, so a commit reading through a link would show up as a wrong outcome.
    auto ff = rtstruct();
    const std::string bytes = *encode_implicit_le_dataset(*ff);
    const std::string absent = "pre-condicao nao satisfeita: RTDIR.dir ausente em " + p;
    const std::string conflict =
        "conflito no SOP " + kSop + ": ja indexado com conteudo diferente (indexado mas o arquivo nao esta na pasta)";
    const std::string held = "lock da pasta " + p + " nao adquirido";
    // Temporaries planted under fixed names do not affect the commit, which uses names of its own,
    // while a planted lock holds it. Before the lock, a non-regular index counts as absent, but a
    // link leading outside is refused as a link; under the lock, each kind is refused by its type.
    // A planted indexed object is a conflict and is not read.
    const Place places[] = {
        {"index temporary", P / "RTDIR.dir.tmp", Commit, false, kIndex, {"", "", "", ""}},
        {"object temporary", P / util::path_with_extension(object, "tmp"), Commit, false, bytes, {"", "", "", ""}},
        {"journal temporary", J / ("rtdir-" + kSop + ".tmp"), Commit, false, "{}", {"", "", "", ""}},
        {"lock file", P / ".dravlin-rtdir.lock", Commit, false, "1\n", {held, held, held, held}},
        {"index", P / "RTDIR.dir", Commit, false, kIndex,
         {absent, absent, absent, io + "RTDIR.dir is a symbolic link, not a regular file"}},
        {"index read under the lock", P / "RTDIR.dir", CommitIndexOnly, false, kIndex,
         {io + "RTDIR.dir is a FIFO, not a regular file", io + "RTDIR.dir is a symbolic link, not a regular file",
          io + "RTDIR.dir is a directory, not a regular file", io + "RTDIR.dir is a symbolic link, not a regular file"}},
        {"indexed object", P / object, Commit, true, bytes, {conflict, conflict, conflict, conflict}},
    };
    const char* kinds[] = {"FIFO", "link to a device", "directory", "link outside"};
    const fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-outside");
    for (const auto& place : places) {
        for (int kind = 0; kind < 4; ++kind) {
            const std::string label = std::string(place.what) + " holds a " + kinds[kind];
            // Each place and kind starts from a fresh P and a fresh J created with mode 0700.
            fs::remove_all(P);
            fs::remove_all(J);
            SetUp();
            ASSERT_TRUE(util::create_dir_all(J, 0700));
            if (place.indexed) {
                ASSERT_TRUE(util::write_file(P / "RTDIR.dir", kIndex + record(kSop)));
            }
            const std::string index_before = slurp(P / "RTDIR.dir");
            fs::remove(place.at);
            ASSERT_TRUE(util::write_file(outside, place.outside));
            // Opening the FIFO for reading blocks until a writer appears, which is what
            // without_hanging_on guards against. A read through the link to /dev/zero never
            // reaches end of file.
            switch (kind) {
                case 0: ASSERT_EQ(::mkfifo(place.at.c_str(), 0600), 0) << label; break;
                case 1: fs::create_symlink("/dev/zero", place.at); break;
                case 2: fs::create_directory(place.at); break;
                case 3: fs::create_symlink(outside, place.at); break;
            }
            const mode_t planted = entry_type(place.at);

            const std::string outcome = without_hanging_on<std::string>(place.at, [&]() -> std::string {
                if (place.action == CommitIndexOnly) {
                    auto r = commit_rtdir_index(P / "RTDIR.dir", kIndex, kIndex + record(kSop));
                    return r ? std::string() : r.error().display();
                }
                auto r = commit(*ff);
                return r ? std::string() : r.error().display();
            });
            EXPECT_EQ(outcome, place.expected[kind]) << label;
            // The planted object stays as it was, and so does what a link leads to.
            EXPECT_EQ(entry_type(place.at), planted) << label;
            EXPECT_EQ(slurp(outside), place.outside) << label;
            // Unless the lock itself was planted, no lock entry of any type may remain.
            // symlink_status also catches a dangling link.
            if (place.at.filename() != ".dravlin-rtdir.lock") {
                EXPECT_FALSE(fs::exists(fs::symlink_status(P / ".dravlin-rtdir.lock"))) << label;
            }
            if (outcome.empty()) {
                EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex + record(kSop)) << label;
                EXPECT_EQ(slurp(P / object), bytes) << label;
            } else if (place.at.filename() != "RTDIR.dir") {
                EXPECT_EQ(slurp(P / "RTDIR.dir"), index_before) << label;
            }
            // No temporary of the commit's own is left behind.
            for (const fs::path& dir : {P, J}) {
                for (const auto& e : fs::directory_iterator(dir)) {
                    if (e.path() == place.at) continue;
                    EXPECT_NE(e.path().extension(), ".tmp") << label << ": " << e.path();
                }
            }
        }
    }
    fs::remove(outside);
}

TEST_F(IndexedFolderTest, FailedIndexRenameRemovesTheTemporaryIndex) {
    const fs::path index = P / "RTDIR.dir";
    IndexedResult<void> r;
    // with_file_pinned runs the lambda with the index pinned, so the rename expected here fails
    // with EBUSY. When it returns a reason instead, pinning is not possible on this system and the
    // test is skipped.
    if (auto why = test_support::with_file_pinned(index, [&] { r = commit_rtdir_index(index, kIndex, "new"); }))
        GTEST_SKIP() << "cannot make the rename of the index fail here: " << *why;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "erro de IO: Device or resource busy (os error 16)");
    // The temporary written before the failed rename is removed, and the index keeps its old text.
    for (const auto& e : fs::directory_iterator(P)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_EQ(slurp(index), kIndex);
}

TEST_F(IndexedFolderTest, JournalDirectoryThatCannotBeCreated) {
    // J as a regular file makes creating the journal directory fail. The untouched lock, object
    // and index show that this step comes before any of them.
    ASSERT_TRUE(util::write_file(J, "a file where the journal directory should be"));
    auto r = commit(*rtstruct());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexedFolderError::Kind::Io);
    EXPECT_FALSE(fs::exists(P / ".dravlin-rtdir.lock"));
    EXPECT_FALSE(fs::exists(P / ("RTSTRUCT_" + kSop)));
    EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex);
}

// A commit cut short by a kill leaves its temporaries in the patient folder, under names no
// later commit uses again: the next commit removes them, and nothing else.
TEST_F(IndexedFolderTest, TheNextCommitRemovesTheTemporariesAKillLeftBehind) {
    // Temporaries are created through the folder's descriptor as the commit's own would be: for
    // RTDIR.dir, for this object, and for RTSTRUCT_9. Each holds "half", like the output of a
    // killed commit.
    util::UniqueFd dir(::open(P.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    std::vector<std::string> leftovers;
    for (const std::string& final_name : std::vector<std::string>{"RTDIR.dir", "RTSTRUCT_" + kSop, "RTSTRUCT_9"}) {
        auto t = util::create_temp_file_at(dir.get(), final_name, 0666);
        ASSERT_TRUE(t);
        ASSERT_TRUE(util::write_all(t->fd.get(), "half"));
        leftovers.push_back(t->name);
    }
    const fs::path outside = tmp / "outside";
    ASSERT_TRUE(util::write_file(outside, "keep"));
    // Look-alikes: a link and a directory of the same shape, and files of other names (the older
    // fixed temporary names among them).
    fs::create_symlink(outside, P / "RTDIR.77-1.tmp");
    fs::create_directory(P / "RTSTRUCT_1.2.77-2.tmp");
    ASSERT_TRUE(util::write_file(P / "RTSTRUCT_1.2.77-2.tmp" / "inside", "keep"));
    const std::vector<std::string> other_files = {"RTDIR.dir.tmp",     "RTSTRUCT_1.2.tmp",   "notes.77-3.tmp",
                                                  "RTDIR.77.tmp",      "RTSTRUCT_x.77-4.tmp", "RTDIR.77-5.tmp.bak",
                                                  "RTSTRUCT_.77-6.tmp", "CT_1.2.77-7.tmp"};
    for (const auto& name : other_files) ASSERT_TRUE(util::write_file(P / name, "keep")) << name;

    auto r = commit(*rtstruct());
    ASSERT_TRUE(r) << r.error().display();
    // All three leftovers are removed, including RTSTRUCT_9's, whose object this commit does not
    // write.
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(P / name))) << name;
    EXPECT_EQ(entry_type(P / "RTDIR.77-1.tmp"), S_IFLNK);
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_EQ(slurp(P / "RTSTRUCT_1.2.77-2.tmp" / "inside"), "keep");
    for (const auto& name : other_files) EXPECT_EQ(slurp(P / name), "keep") << name;
    EXPECT_EQ(slurp(P / "RTDIR.dir"), kIndex + record(kSop));
}

}  // namespace
}  // namespace dravlin::dicom::elekta
