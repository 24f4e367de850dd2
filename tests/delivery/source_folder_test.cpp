// Source-folder resolution against temp trees with links, RTSTRUCTs made in the test, and the
// block that records a refusal.

#include <gtest/gtest.h>

#include "delivery_support.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using database::DeliveryStrategy;

const std::string kCt = "1.2.826.0.1.3680043.9.1.500";  // the series the fixture RTSTRUCT references
const std::string kStudy = "1.2.826.0.1.3680043.9.1.300";

// Each test gets a Harness with a temp dir holding root/a, root/b, out and elsewhere. Only root
// and out become allowed roots, so elsewhere serves as the folder outside the roots.
class SourceFolder : public ::testing::Test {
protected:
    Harness h;
    fs::path root = h.dir.path() / "in";
    fs::path out = h.dir.path() / "out";
    fs::path outside = h.dir.path() / "elsewhere";

    void SetUp() override {
        for (const auto& d : {root / "a", root / "b", out, outside}) fs::create_directories(d);
    }
    // Builds settings with roots root and out and folder_path out. to_source defaults to true, so
    // the source-folder route is on.
    DeliverySettings settings(bool to_source = true) {
        DeliverySettings s;
        s.deliver_to_source_folder = to_source;
        s.allowed_roots = resolve_allowed_roots({root, out});
        s.folder_path = out;
        return s;
    }
    // Folds a resolve result into one string, "resolved " plus the path or else the error's
    // display, so each expectation is one comparison.
    std::string resolve_error(const database::SeriesRecord& series, const fs::path& rt) {
        auto r = h.manager->resolve_source_folder(out, rt, settings(), series);
        return r ? "resolved " + r->path.string() : r.error().display();
    }
};

TEST_F(SourceFolder, TheSeriesOwnFolderIsUsedOnlyWhenItIsAnExistingDirectoryInsideTheRoots) {
    util::write_file(root / "file", "x").value();
    // link-out sits inside root but points outside, and link-in sits outside root but points into
    // root/a. The rows show that a link's target, not its location, decides.
    fs::create_directory_symlink(outside, root / "link-out");
    fs::create_directory_symlink(root / "a", h.dir.path() / "link-in");
    const auto roots = resolve_allowed_roots({root});
    struct Case {
        const char* what;
        std::optional<std::string> source_path;
        std::string result;
    };
    // Leading and trailing whitespace is trimmed before any check, including the U+3000 in the
    // blank row. A row with an empty result is a folder that is created first and must still be
    // refused.
    for (const auto& c : std::vector<Case>{
             {"no source_path", std::nullopt, "pasta de origem nao resolvida: a serie nao tem source_path registrado"},
             {"blank", " \t\u3000", "pasta de origem nao resolvida: a serie nao tem source_path registrado"},
             {"missing", (root / "gone").string(),
              "pasta de origem nao resolvida: source_path nao e um diretorio existente: " + (root / "gone").string()},
             {"a file", " " + (root / "file").string() + " ",
              "pasta de origem nao resolvida: source_path nao e um diretorio existente: " + (root / "file").string()},
             {"outside", outside.string(), "pasta de origem fora das raizes permitidas: " + outside.string()},
             {"link inside pointing out", (root / "link-out").string(),
              "pasta de origem fora das raizes permitidas: " + (root / "link-out").string()},
             {"inbox is not in", (h.dir.path() / "inbox").string(), ""},
             {"inside, trimmed", " " + (root / "a").string() + "\n", "ok " + (root / "a").string()},
             {"link outside pointing in", (h.dir.path() / "link-in").string(),
              "ok " + (h.dir.path() / "link-in").string()},
         }) {
        SCOPED_TRACE(c.what);
        // The inbox directory lies next to root, not inside it, so it is refused even though it
        // exists.
        if (c.result.empty()) {
            fs::create_directories(*c.source_path);
            EXPECT_FALSE(resolve_series_source_path(out, true, c.source_path, roots));
            continue;
        }
        auto r = resolve_series_source_path(out, true, c.source_path, roots);
        // An "ok " prefix marks a successful row, and the rest of the text is the expected path.
        if (c.result.rfind("ok ", 0) == 0) {
            ASSERT_TRUE(r) << r.error().display();
            // Kept as written in the row; the canonical form is what gets opened.
            EXPECT_EQ(r->path, c.result.substr(3));
            EXPECT_EQ(r->strategy, DeliveryStrategy::SourceFolder);
            // The source folder is always flattened, so no subfolders from the naming template are
            // created there.
            EXPECT_TRUE(r->flatten);
            // Both successful rows reach root/a, one directly and one through link-in, so the
            // canonical path checked is the same.
            EXPECT_EQ(r->checked_real_path, fs::canonical(root / "a"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.result);
        }
    }
    // Off: the default folder comes back untested.
    auto off = resolve_series_source_path(h.dir.path() / "nowhere", false, std::nullopt, roots);
    ASSERT_TRUE(off);
    // With the route off, the default folder comes back as GenericFolder, not flattened and with
    // no checked path, although nowhere does not exist.
    EXPECT_EQ(*off, (ResolvedFolder{h.dir.path() / "nowhere", DeliveryStrategy::GenericFolder, false, std::nullopt}));
    // No roots allow nothing.
    EXPECT_FALSE(is_within_allowed_roots(root / "a", {}));
    EXPECT_FALSE(resolve_series_source_path(out, true, (root / "a").string(), {}));
    // A missing root is skipped, and a trailing slash on another root does not stop root/a from
    // matching it.
    EXPECT_TRUE(
        is_within_allowed_roots(root / "a", resolve_allowed_roots({h.dir.path() / "missing-root", root.string() + "/"})));
}

// With a blank source_path, the single CT series referenced by the RTSTRUCT decides. The rows
// below show each refusal in turn, then success and then ambiguity.
TEST_F(SourceFolder, TheReferencedSeriesDecidesWhenTheSeriesHasNoUsableFolder) {
    const auto series = h.add_series(ct_series("7.7", "  "));  // blank source_path
    const fs::path rt = h.write_rtstruct("rt.dcm");

    // Its CT series is not known here.
    EXPECT_EQ(resolve_error(series, rt), "pasta de origem nao resolvida: nenhuma pasta local para a serie de CT " + kCt);
    // Unreadable, or referencing other than one series.
    util::write_file(h.dir.path() / "junk.dcm", std::string(200, 'x')).value();
    // Two hundred bytes of 'x' are not a readable DICOM file. The message carries the reader's
    // detail after a fixed text, so only the prefix is compared.
    EXPECT_EQ(resolve_error(series, h.dir.path() / "junk.dcm").rfind(
                  "pasta de origem nao resolvida: nao foi possivel ler as referencias do RTSTRUCT: ", 0),
              0u);
    RtstructSpec none;
    // An RTSTRUCT with no frames references zero series, and that count appears in the message.
    none.frames = {};
    EXPECT_EQ(resolve_error(series, h.write_rtstruct("none.dcm", none)),
              "pasta de origem nao resolvida: o RTSTRUCT referencia 0 series de CT (esperada exatamente 1)");
    RtstructSpec two;
    // One frame that lists two series gives a count of two, which is refused the same way.
    two.frames = {RefFrame{"1.9", {RefSeries{kCt, {"1"}}, RefSeries{"1.2.99", {"2"}}}}};
    EXPECT_EQ(resolve_error(series, h.write_rtstruct("two.dcm", two)),
              "pasta de origem nao resolvida: o RTSTRUCT referencia 2 series de CT (esperada exatamente 1)");

    // The CT series with instances in one folder inside the roots, one outside and one gone.
    auto ct = ct_series(kCt);
    // Of the four instance folders, only root/a is an existing directory inside the roots:
    // elsewhere is outside and root/gone does not exist. So exactly one candidate remains.
    h.add_series(ct, {root / "a" / "1.dcm", root / "a" / "2.dcm", outside / "3.dcm", root / "gone" / "4.dcm"});
    auto r = h.manager->resolve_source_folder(out, rt, settings(), series);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (ResolvedFolder{root / "a", DeliveryStrategy::SourceFolder, true, fs::canonical(root / "a")}));
    // A success through the referenced CT writes exactly one entry with this message.
    EXPECT_EQ(h.count("Pasta de origem resolvida pelo CT referenciado (VQD-237)"), 1u);

    // The directories that qualify keep their input order, b before a, and the directory outside
    // the roots and the missing one are dropped.
    EXPECT_EQ(existing_dirs_within_roots({(root / "b").string(), outside.string(), (root / "gone").string(),
                                          (root / "a").string()},
                                         settings()),
              (std::vector<std::string>{(root / "b").string(), (root / "a").string()}));

    // A second folder inside the roots makes it ambiguous.
    const int64_t ct_id = h.series(kCt).id;
    // An instance in root/b makes a second folder that qualifies. The message joins the candidates
    // with " | ", a before b.
    h.db.lock()->add_instance({ct_id, "b1", (root / "b" / "5.dcm").string(), 1, std::nullopt}).value();
    EXPECT_EQ(resolve_error(series, rt), "pasta de origem ambigua: 2 candidatas (" + (root / "a").string() + " | " +
                                             (root / "b").string() + ")");
}

TEST_F(SourceFolder, StudyAndPatientMustAgreeWithTheReferencedSeries) {
    const auto series = h.add_series(ct_series("7.7"));
    auto ct = ct_series(kCt);
    // The study differs from the study of the fixture RTSTRUCT, and the check fails even though
    // root/a would qualify as the folder.
    ct.study_uid = "9.9.9";
    h.add_series(ct, {root / "a" / "1.dcm"});
    // Reported even though a folder would have been found.
    EXPECT_EQ(resolve_error(series, h.write_rtstruct("rt.dcm")),
              "pasta de origem nao resolvida: Study UID divergente entre o RTSTRUCT e a serie de CT " + kCt);
    RtstructSpec no_study;
    // With the study removed, the study check is skipped, so the patient mismatch is what is
    // reported.
    no_study.study.reset();
    no_study.patient_id = "OTHER";
    EXPECT_EQ(resolve_error(series, h.write_rtstruct("patient.dcm", no_study)),
              "pasta de origem nao resolvida: PatientID divergente entre o RTSTRUCT e a serie de CT");
    RtstructSpec no_patient = no_study;
    // With neither study nor patient on the RTSTRUCT, no check applies and root/a resolves.
    no_patient.patient_id.reset();
    EXPECT_EQ(resolve_error(series, h.write_rtstruct("nopatient.dcm", no_patient)), "resolved " + (root / "a").string());
}

// A usable folder of the series' own resolves without the RTSTRUCT being opened, and the file here
// never exists. A folder outside the roots is refused at once, and a file standing where the
// folder should be falls through to reading the references, which fails.
TEST_F(SourceFolder, TheSeriesOwnFolderWinsAndOneOutsideTheRootsIsRefusedWithoutReadingTheRtstruct) {
    const fs::path no_file = h.dir.path() / "never-read.dcm";
    EXPECT_EQ(resolve_error(h.add_series(ct_series("1.1", (root / "b").string())), no_file),
              "resolved " + (root / "b").string());
    EXPECT_EQ(resolve_error(h.add_series(ct_series("1.2", outside.string())), no_file),
              "pasta de origem fora das raizes permitidas: " + outside.string());
    // A file where the folder should be falls through to the references.
    util::write_file(root / "f", "x").value();
    EXPECT_EQ(resolve_error(h.add_series(ct_series("1.3", (root / "f").string())), no_file)
                  .rfind("pasta de origem nao resolvida: nao foi possivel ler as referencias do RTSTRUCT: ", 0),
              0u);
}

// The folder route's two outcomes end to end: the file in the folder of the referenced CT series
// under a source_folder row, or, for a result of another patient, no file and a block.
TEST_F(SourceFolder, AResolvedFolderReceivesTheFileAndARefusedOneIsBlocked) {
    // An instance in root/a makes it the only folder for the CT series that the fixture RTSTRUCT
    // references.
    h.add_series(ct_series(kCt), {root / "a" / "1.dcm"});
    const auto series = h.add_series(ct_series("7.7"));
    const auto s = settings();
    const fs::path rt = h.write_rtstruct("rt.dcm");
    auto target = h.manager->resolve_source_folder(out, rt, s, series);
    ASSERT_TRUE(target) << target.error().display();
    // The target is flattened, so the {patient_id}/ part of the template gives no subfolder and
    // only 7.7.dcm lands in root/a.
    ASSERT_TRUE(h.manager->deliver_to_folder(*target, "{patient_id}/{series_uid}.dcm", series, rt, "S1", false));
    EXPECT_EQ(files_in(root / "a"), std::vector<std::string>{"7.7.dcm"});

    RtstructSpec other_patient;
    other_patient.sop_instance = "1.2.826.0.1.3680043.9.1.101";
    other_patient.patient_id = "SOMEONE_ELSE";
    const fs::path rt2 = h.write_rtstruct("rt2.dcm", other_patient);
    auto refused = h.manager->resolve_source_folder(out, rt2, s, series);
    ASSERT_FALSE(refused);
    // The block is recorded against out, the folder given to resolve, and out becomes the
    // destination of the second row.
    h.manager->block_delivery(series, out, DeliveryStrategy::SourceFolder, refused.error(), "S2");
    EXPECT_EQ(files_in(root / "a"), std::vector<std::string>{"7.7.dcm"});
    EXPECT_TRUE(files_in(out).empty());
    const std::string a = (root / "a").string();
    // The delivered row names the resolved folder and the written file. The blocked row names out,
    // has no file, and carries the refusal's display text as its error.
    EXPECT_EQ(h.sql("SELECT strategy, destination, sop_uid, state, error, rtstruct_path FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{
                  "source_folder|" + a + "|S1|DELIVERED|<null>|" + a + "/7.7.dcm",
                  "source_folder|" + out.string() +
                      "|S2|DELIVERY_BLOCKED|pasta de origem nao resolvida: PatientID divergente entre o RTSTRUCT e a "
                      "serie de CT|<null>"}));
}

TEST_F(SourceFolder, ABlockRecordsTheRowAndTheSeriesState) {
    const auto series = h.add_series(ct_series("7.7"));
    const auto reason = SourceFolderError::ambiguous({"/x", "/y"});
    // The destination is given with a trailing slash and backslash, yet both path columns hold
    // out.string(), so trailing separators are trimmed.
    h.manager->block_delivery(series, out.string() + "/\\", DeliveryStrategy::SourceFolder, reason, "S1");
    const std::string text = "pasta de origem ambigua: 2 candidatas (/x | /y)";
    EXPECT_EQ(h.log_rows(), std::vector<std::string>{"source_folder|folder|" + out.string() + "|" + out.string() +
                                                     "|S1|DELIVERY_BLOCKED|failed|1|" + text + "|<null>"});
    // The join shows that the series took the blocked-source-unresolved state with the reason's
    // text and that the log row got a finish time.
    EXPECT_EQ(h.sql("SELECT s.state, s.error_message, d.finished_at IS NOT NULL FROM series s JOIN delivery_log d ON "
                    "d.series_id = s.id"),
              std::vector<std::string>{"DELIVERY_BLOCKED_SOURCE_UNRESOLVED|" + text + "|1"});
}

}  // namespace
}  // namespace dravlin::delivery
