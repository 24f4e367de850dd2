/*
 * Checks three groups of functions: recognising an import folder whose subfolders hold an
 * RTDIR.dir index and CT_*.dir series indexes, choosing such a folder from a hint or from a public
 * root, and finding and parsing the MERGECOM.APP configuration. Each test builds its tree in a
 * TempDir with touch and make_patient. Two tests change the working directory and restore it
 * before asserting. One test sets and unsets the PUBLIC environment variable.
 */
#include "dravlin/dicom/elekta/detect.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravlin/util/files.hpp"

namespace dravlin::dicom::elekta {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so a path of any depth works. A failed ASSERT returns from
// this helper only; the calling test goes on running.
void touch(const fs::path& p, std::string_view content = "") {
    ASSERT_TRUE(util::create_dir_all(p.parent_path()));
    ASSERT_TRUE(util::write_file(p, content));
}

// A patient folder as Monaco leaves it.
void make_patient(const fs::path& p) {
    touch(p / "RTDIR.dir", "!Version=2\r\n");
    touch(p / "CT_1.2.3.dir");
    touch(p / "CT_1.2.3.4");
}

// Entry names in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    // opendir is not checked for null, so dir must exist and be readable. The raw readdir order is
    // used, not a sorted one, because detection stops after a count of entries in that order.
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

TEST(ImportFolder, RecognisesPatientFolders) {
    util::TempDir tmp("elekta-detect");
    struct Case {
        const char* name;
        void (*build)(const fs::path&);
        bool expected;
    };
    // The root itself is what is tested, so a patient folder must sit one level below it; files
    // placed directly in the root fail. CT_ and .dir are matched case-sensitively. RTDIR.dir must
    // be a file, but the CT index may be a directory. A symlinked subfolder is followed.
    const Case cases[] = {
        {"patient folder", [](const fs::path& r) { make_patient(r / "PAT1"); }, true},
        {"no subfolder", [](const fs::path& r) { touch(r / "RTDIR.dir"); touch(r / "CT_1.dir"); }, false},
        {"lower-case ct index",
         [](const fs::path& r) {
             touch(r / "P" / "RTDIR.dir");
             touch(r / "P" / "ct_1.dir");
         },
         false},
        {"index without .dir",
         [](const fs::path& r) {
             touch(r / "P" / "RTDIR.dir");
             touch(r / "P" / "CT_1.2.3");
             touch(r / "P" / "CT_1.DIR");
         },
         false},
        {"shortest index name",
         [](const fs::path& r) {
             touch(r / "P" / "RTDIR.dir");
             touch(r / "P" / "CT_.dir");
         },
         true},
        {"subfolder named like an index counts",
         [](const fs::path& r) {
             touch(r / "P" / "RTDIR.dir");
             ASSERT_TRUE(util::create_dir_all(r / "P" / "CT_9.dir"));
         },
         true},
        {"RTDIR.dir as a directory",
         [](const fs::path& r) {
             ASSERT_TRUE(util::create_dir_all(r / "P" / "RTDIR.dir"));
             touch(r / "P" / "CT_1.dir");
         },
         false},
        {"patient folder through a symbolic link",
         [](const fs::path& r) {
             // The link target is created beside the root, not inside it, so only LINK is an entry
             // of the root.
             make_patient(r.parent_path() / (r.filename().string() + "-target"));
             fs::create_directory_symlink(r.parent_path() / (r.filename().string() + "-target"), r / "LINK");
         },
         true},
        {"a file where the patient folder would be", [](const fs::path& r) { touch(r / "PAT"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own root, case0, case1 and so on, so no case sees another case's
        // entries.
        const fs::path root = tmp / ("case" + std::to_string(n++));
        ASSERT_TRUE(util::create_dir_all(root));
        c.build(root);
        EXPECT_EQ(is_monaco_import_folder(root), c.expected) << c.name;
    }
    // A missing path and a regular file are both rejected with false rather than reported as
    // errors.
    EXPECT_FALSE(is_monaco_import_folder(tmp / "missing"));
    touch(tmp / "plain-file");
    EXPECT_FALSE(is_monaco_import_folder(tmp / "plain-file"));
}

TEST(ImportFolder, LooksAtTheFirst500Entries) {
    util::TempDir tmp("elekta-detect");
    const fs::path root = tmp / "Import";
    for (int i = 0; i < 510; ++i) ASSERT_TRUE(util::create_dir_all(root / ("P" + std::to_string(i))));
    // Filling a subfolder does not change the order in which the root lists its entries.
    const auto order = listing_order(root);
    ASSERT_EQ(order.size(), 510u);
    // Of the 510 empty subfolders, the one at listing position 500 (the 501st) is past the limit
    // and is not found. The one at position 499 (the 500th) is found.
    make_patient(root / order[500]);
    EXPECT_FALSE(is_monaco_import_folder(root));
    make_patient(root / order[499]);
    EXPECT_TRUE(is_monaco_import_folder(root));
}

TEST(ImportFolder, HintThenCandidatesUnderTheRoot) {
    util::TempDir tmp("elekta-detect");
    const fs::path pub = tmp / "Public";
    const fs::path base = pub / "Documents" / "CMS" / "FocalData";
    const fs::path hint = tmp / "hint";
    make_patient(hint / "PAT");
    make_patient(base / "PAT");
    make_patient(base / "DICOM" / "PAT");

    // A qualifying hint wins. Otherwise the candidates under Documents/CMS/FocalData of the root
    // are tried, and a hint that does not exist falls through to them. When base and base/DICOM
    // both qualify, base/DICOM is returned. Once DICOM/Import qualifies it is preferred, so the
    // order is Import, DICOM, then the base. An empty hint and nullopt behave alike.
    EXPECT_EQ(find_monaco_import_folder(hint.string(), pub.string()), hint);
    EXPECT_EQ(find_monaco_import_folder(std::string(), pub.string()), base / "DICOM");
    EXPECT_EQ(find_monaco_import_folder((tmp / "nope").string(), pub.string()), base / "DICOM");
    make_patient(base / "DICOM" / "Import" / "PAT");
    EXPECT_EQ(find_monaco_import_folder(std::nullopt, pub.string()), base / "DICOM" / "Import");
    EXPECT_EQ(find_monaco_import_folder(std::nullopt, (tmp / "elsewhere").string()), std::nullopt);

    // Without a root the Windows default is a relative name here.
    const fs::path cwd = fs::current_path();
    // On POSIX, C:\\Users\\Public is a single relative path component with backslashes in its
    // name. The test therefore creates it inside tmp after chdir, and restores the working
    // directory before asserting.
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    make_patient(fs::path("C:\\Users\\Public") / "Documents" / "CMS" / "FocalData" / "PAT");
    auto found = find_monaco_import_folder(std::nullopt, std::nullopt);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(found, fs::path("C:\\Users\\Public") / "Documents" / "CMS" / "FocalData");

    // PUBLIC from the environment.
    ASSERT_EQ(::setenv("PUBLIC", pub.c_str(), 1), 0);
    // public_root_from_env returns PUBLIC as a string, and the one-argument find uses it as the
    // root. For the byte value set next it returns nullopt, the same as when PUBLIC is unset.
    EXPECT_EQ(public_root_from_env(), pub.string());
    EXPECT_EQ(find_monaco_import_folder(std::nullopt), base / "DICOM" / "Import");
    ASSERT_EQ(::setenv("PUBLIC", "\xff\xfe", 1), 0);
    EXPECT_EQ(public_root_from_env(), std::nullopt);
    ASSERT_EQ(::unsetenv("PUBLIC"), 0);
    EXPECT_EQ(public_root_from_env(), std::nullopt);
}

TEST(Mergecom, SearchesTheStartFolderThreeAncestorsThenCms) {
    util::TempDir tmp("elekta-mergecom");
    const fs::path start = tmp / "a" / "b" / "c" / "d" / "e";
    const fs::path cms = tmp / "CMS";
    ASSERT_TRUE(util::create_dir_all(start));
    // Search order with start a/b/c/d/e: e first, then d, c and b, then cms. A file in b beats the
    // one in cms, and a file in the start folder beats the one in b. A directory named
    // MERGECOM.APP is skipped, so it yields nullopt.
    EXPECT_EQ(find_mergecom_app(start, cms), std::nullopt);
    touch(cms / "MERGECOM.APP");
    EXPECT_EQ(find_mergecom_app(start, cms), cms / "MERGECOM.APP");
    EXPECT_EQ(find_mergecom_app(std::nullopt, cms), cms / "MERGECOM.APP");
    touch(tmp / "a" / "MERGECOM.APP");  // four levels up: not looked at
    EXPECT_EQ(find_mergecom_app(start, cms), cms / "MERGECOM.APP");
    touch(tmp / "a" / "b" / "MERGECOM.APP");
    EXPECT_EQ(find_mergecom_app(start, cms), tmp / "a" / "b" / "MERGECOM.APP");
    touch(start / "MERGECOM.APP");
    EXPECT_EQ(find_mergecom_app(start, cms), start / "MERGECOM.APP");
    // A directory of that name is no file.
    ASSERT_TRUE(util::create_dir_all(tmp / "x" / "MERGECOM.APP"));
    EXPECT_EQ(find_mergecom_app(tmp / "x", tmp / "none"), std::nullopt);

    // A relative start folder reaches the working directory as its last ancestor.
    const fs::path cwd = fs::current_path();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    // For start y/z, taken relative to tmp, the ancestors are y and then the working directory
    // itself. After tmp/MERGECOM.APP is created, the result is therefore the relative path
    // MERGECOM.APP. The first call runs before y/z exists and finds nothing.
    auto rel = find_mergecom_app(fs::path("y") / "z", "none");
    auto dflt = find_mergecom_app(std::nullopt);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(rel, std::nullopt);
    EXPECT_EQ(dflt, std::nullopt);
    ASSERT_TRUE(util::create_dir_all(tmp / "y" / "z"));
    touch(tmp / "MERGECOM.APP");
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    rel = find_mergecom_app(fs::path("y") / "z", "none");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(rel, fs::path("MERGECOM.APP"));
}

TEST(Mergecom, ReadsAeTitleAndPort) {
    util::TempDir tmp("elekta-mergecom");
    struct Case {
        const char* name;
        std::string content;
        MergecomEndpoint expected;
    };
    // Keys match without regard to case. The first AE title wins, and so does the first valid
    // port. An invalid port (negative, trailing text, empty, a bare sign, above 65535) is skipped,
    // and a later one is still used. Values split at the first =, then are trimmed and unquoted,
    // and an empty value is skipped. Lines starting with # or ; after whitespace are comments.
    // MY_AE_TITLE_PORT sets both fields, while CALLED_AE_HOST and APPLICATION_TITLE_X set neither.
    // A file that is not valid UTF-8 yields neither field.
    const Case cases[] = {
        {"plain", "[MONACO]\r\nAE_TITLE = MONACO_SCP\r\nTCPIP_LISTEN_PORT = 104\r\n", {"MONACO_SCP", 104}},
        {"lower-case keys and quotes", "local_ae_title=\"Monaco \"\nport=\"4096\"\n", {"Monaco ", 4096}},
        {"plus sign, zero", "APPLICATION_TITLE=APP\nPORT=+0\n", {"APP", 0}},
        {"65535 and 65536", "CALLED_AE=C\nPORT=65536\nLISTEN_PORT=65535\n", {"C", 65535}},
        {"first AE title wins", "AE_TITLE=FIRST\nCALLED_AE=SECOND\nAPPLICATION_TITLE=THIRD\n", {"FIRST", std::nullopt}},
        {"bad ports leave room for a later one",
         "PORT=-104\nPORT=104 ; listen\nPORT=\nPORT=+\nPORT=1x\nTCPIP_LISTEN_PORT=2762\nPORT=5\n",
         {std::nullopt, 2762}},
        {"comments", "# AE_TITLE=HASH\n  ; PORT=1\n\t#PORT=2\nAE_TITLE=REAL\n", {"REAL", std::nullopt}},
        {"only quotes is empty", "AE_TITLE=\"\"\nAE_TITLE= \" \" \nAE_TITLE=NEXT\n", {" ", std::nullopt}},
        {"value with equals sign", "AE_TITLE=A=B\n", {"A=B", std::nullopt}},
        {"one key sets both", "MY_AE_TITLE_PORT=104\n", {"104", 104}},
        {"non-port key", "CALLED_AE_HOST=1\nAPPLICATION_TITLE_X=2\n", {std::nullopt, std::nullopt}},
        {"no line ending", "PORT=11112", {std::nullopt, 11112}},
        {"invalid UTF-8", "AE_TITLE=\xff\nPORT=104\n", {std::nullopt, std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path f = tmp / ("m" + std::to_string(n++) + ".app");
        touch(f, c.content);
        EXPECT_EQ(read_mergecom_app(f), c.expected) << c.name;
    }
    // A missing file and a directory both yield an empty endpoint instead of an error.
    EXPECT_EQ(read_mergecom_app(tmp / "missing.app"), MergecomEndpoint{});
    EXPECT_EQ(read_mergecom_app(tmp.path()), MergecomEndpoint{});
}

}  // namespace
}  // namespace dravlin::dicom::elekta
