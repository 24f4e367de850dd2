/*
 * Checks how rows from the series, instances and delivery_log tables become records, and how the
 * delivery vocabulary maps to text. Each Records test opens a fresh database file in its own temp
 * dir, inserts rows in raw SQL and reads one row back through a row_to_* reader. Records are
 * serialized to JSON and compared with golden files. Values of the wrong SQLite storage class must
 * come back as Sqlite-kind errors naming the column and its index. An empty result must be a
 * distinct no-rows error.
 */
#include <gtest/gtest.h>

#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
using nlohmann::ordered_json;

// Members are destroyed in reverse order, so db is closed before dir removes the temp directory
// holding r.db.
class Records : public ::testing::Test {
protected:
    util::TempDir dir;
    Database db = open_database(dir / "r.db");

    // Runs `select` and maps its first row with f.
    template <class F>
    auto read_one(const std::string& select, F f) {
        // guarded turns a thrown database error into a failed result, so the tests can inspect
        // error().display() instead of catching. query_row maps only the first row, and an empty
        // result fails with is_no_rows.
        return guarded([&] { return db.connection().prepare(select).query_row(f); });
    }
};

TEST_F(Records, SeriesWithAllOptionalsNullHasEveryKeyInOrder) {
    // Only the required columns, id and timestamps are given, so every other column takes its
    // table default.
    exec(db, "INSERT INTO series (id, series_uid, study_uid, modality, created_at, updated_at) "
             "VALUES (4, '1.2.3', '1.2', 'CT', '2026-03-01 08:00:00', '2026-03-01 08:00:01')");
    // kSeriesColumns lists the columns in the order row_to_series reads them by position; the
    // indexes in the error messages below follow this order.
    auto s = read_one(std::string("SELECT ") + kSeriesColumns + " FROM series", row_to_series);
    ASSERT_TRUE(s) << s.error().display();
    ordered_json j = *s;
    // The golden files end in a newline and dump() does not add one, hence the appended "\n".
    EXPECT_EQ(j.dump() + "\n", read_golden("series_nulls.json"));
    EXPECT_EQ(j.size(), 28u);
    int nulls = 0;
    for (const auto& [k, v] : j.items()) nulls += v.is_null() ? 1 : 0;
    // Of the 28 keys, 15 are null; the other 13 come from the inserted values or from non-null
    // column defaults.
    EXPECT_EQ(nulls, 15);
}

TEST_F(Records, FullRowsMatchGoldens) {
    // The values include a non-ASCII character and an embedded double quote, so the goldens also
    // pin the JSON escaping.
    exec(db, std::string("INSERT INTO series (") + kSeriesColumns + R"sql() VALUES (9, '1.2.3.9', '1.2', 'MR', 'Head ü', 'DOE^JANE', '20260101', 3, 600, 'PROCESSING',
            'up-1', 'job-1', 'https://x/r', '1.9.9', 1, 2, 'err "q"', 'segmenting', 'scp', '/in/a', '2026-03-01 08:00:00',
            '2026-03-01 09:00:00', 'ingest', 'P1', 'ACC1', '2026-03-01 08:30:00', '2026-03-01 08:40:00',
            '2026-03-01 08:50:00');
        INSERT INTO instances VALUES (5, 9, '1.2.3.9.1', '/in/a/1.dcm', 200, 'abc', '2026-03-01 08:00:00', NULL, NULL);
        INSERT INTO delivery_log (id, series_id, delivery_type, destination, sop_uid, started_at, finished_at, status,
            error, rtstruct_path, strategy, state, attempt_no, endpoint, updated_at)
            VALUES (2, 9, 'scu', 'PACS', '1.9.9', '2026-03-01 10:00:00', NULL, 'pending', NULL, NULL,
                    'dicom_scu', 'DELIVERY_PENDING', 2, '10.0.0.5:104', '2026-03-01 10:00:00');
    )sql");
    auto s = read_one(std::string("SELECT ") + kSeriesColumns + " FROM series", row_to_series);
    auto i = read_one(std::string("SELECT ") + kInstanceColumns + " FROM instances", row_to_instance);
    auto d = read_one(std::string("SELECT ") + kDeliveryLogColumns + " FROM delivery_log", row_to_delivery_log);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(i) << i.error().display();
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(to_json(*s).dump() + "\n", read_golden("series_full.json"));
    EXPECT_EQ(to_json(*i).dump() + "\n", read_golden("instance.json"));
    EXPECT_EQ(to_json(*d).dump() + "\n", read_golden("delivery_log.json"));

    // by_state is serialized as an array of [name, count] pairs in the given order, and an empty
    // StatusCounts yields [] rather than null.
    StatusCounts counts{5, {{"DELIVERED", 3}, {"PROCESSING", 2}}, 1};
    EXPECT_EQ(to_json(counts).dump(), R"({"total":5,"by_state":[["DELIVERED",3],["PROCESSING",2]],"errors_24h":1})");
    EXPECT_EQ(to_json(StatusCounts{}).dump(), R"({"total":0,"by_state":[],"errors_24h":0})");
}

TEST_F(Records, EmptyTextIsPresentAndUnknownStateReadsBack) {
    // The empty description must read back as a present empty string, not as null. The state
    // column is read as plain text, so a value no build knows still reads back unchanged.
    exec(db, "INSERT INTO series (series_uid, study_uid, modality, description, state) "
             "VALUES ('1', '2', 'CT', '', 'FROM_THE_FUTURE')");
    auto s = read_one(std::string("SELECT ") + kSeriesColumns + " FROM series", row_to_series);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->description, std::optional<std::string>(""));
    EXPECT_EQ(s->patient_name, std::nullopt);
    EXPECT_EQ(s->state, "FROM_THE_FUTURE");
}

TEST_F(Records, DownloadedRtstructReader) {
    // The reader takes its three values by position, so a literal select with a NULL in the middle
    // is enough to test it.
    auto r = read_one("SELECT 'sop', NULL, '/cache/x.dcm'", row_to_downloaded_rtstruct);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (DownloadedRtstruct{"sop", std::nullopt, "/cache/x.dcm"}));
}

// Each case puts one wrong value into an otherwise valid series row.
TEST_F(Records, ReadersRefuseWrongStorageClasses) {
    struct Case {
        const char* name;
        const char* column;  // column replaced in the select
        const char* value;   // SQL expression put in its place
        const char* message;
    };
    // Each index in the messages is the column's position in kSeriesColumns, e.g. instance_count
    // at 7 and patient_name at 5.
    const Case cases[] = {
        {"real in integer", "instance_count", "1.5", "Invalid column type Real at index: 7, name: instance_count"},
        {"text in integer", "total_bytes", "'12'", "Invalid column type Text at index: 8, name: total_bytes"},
        {"null in integer", "download_attempts", "NULL", "Invalid column type Null at index: 14, name: download_attempts"},
        {"null in text", "state", "NULL", "Invalid column type Null at index: 9, name: state"},
        {"integer in text", "series_uid", "42", "Invalid column type Integer at index: 1, name: series_uid"},
        {"integer in optional text", "patient_name", "42", "Invalid column type Integer at index: 5, name: patient_name"},
        {"blob in text", "modality", "x'4354'", "Invalid column type Blob at index: 3, name: modality"},
        {"invalid utf-8", "patient_name", "CAST(x'44c3' AS TEXT)",
         "Conversion error from type Text at index: 5, name: patient_name, stream did not contain valid UTF-8"},
        {"invalid utf-8 required", "study_uid", "CAST(x'ff' AS TEXT)",
         "Conversion error from type Text at index: 2, name: study_uid, stream did not contain valid UTF-8"},
    };
    // Only the required columns are set, so every failure comes from the one substituted
    // expression.
    exec(db, "INSERT INTO series (series_uid, study_uid, modality) VALUES ('1', '2', 'CT')");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cols = kSeriesColumns;
        std::string col = c.column;
        // Replace the column as a whole word (every name is unique in the list).
        size_t pos = (", " + cols + ",").find(", " + col + ",");
        ASSERT_NE(pos, std::string::npos);
        // Writing "value AS col" keeps the column's name in the result, so the error message still
        // names it.
        cols.replace(pos, col.size(), std::string(c.value) + " AS " + col);
        auto r = read_one("SELECT " + cols + " FROM series", row_to_series);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DbError::Kind::Sqlite);
        EXPECT_EQ(r.error().display(), std::string("SQLite error: ") + c.message);
    }
    // The same values stored in the table itself.
    exec(db, "UPDATE series SET instance_count = 2.5");
    EXPECT_FALSE(read_one(std::string("SELECT ") + kSeriesColumns + " FROM series", row_to_series));
    // instance_count goes back to an integer so that only the invalid UTF-8 in patient_name can
    // fail the read.
    exec(db, "UPDATE series SET instance_count = 2, patient_name = CAST(x'c0' AS TEXT)");
    EXPECT_FALSE(read_one(std::string("SELECT ") + kSeriesColumns + " FROM series", row_to_series));
}

TEST_F(Records, NoRowIsItsOwnError) {
    // WHERE 0 yields no row, so the mapper never runs and query_row itself reports the failure.
    auto r = read_one("SELECT 1 WHERE 0", [](const Row& row) { return row.i64(0); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_rows());
    EXPECT_EQ(r.error().display(), "SQLite error: Query returned no rows");
}

TEST(Vocabulary, DeliveryStatesAndStrategies) {
    struct S {
        DeliveryState s;
        const char* text;
        const char* status;
        bool final;
    };
    // The six in-progress states all report "pending" and are not final. The final ones split into
    // completed, failed and sent_unconfirmed.
    for (const S& c : {S{DeliveryState::ResultAvailable, "RESULT_AVAILABLE", "pending", false},
                       S{DeliveryState::Downloaded, "DOWNLOADED", "pending", false},
                       S{DeliveryState::Validated, "VALIDATED", "pending", false},
                       S{DeliveryState::DestinationResolved, "DESTINATION_RESOLVED", "pending", false},
                       S{DeliveryState::DeliveryPending, "DELIVERY_PENDING", "pending", false},
                       S{DeliveryState::DeliverySent, "DELIVERY_SENT", "pending", false},
                       S{DeliveryState::Delivered, "DELIVERED", "completed", true},
                       S{DeliveryState::DeliveredWithWarning, "DELIVERED_WITH_WARNING", "completed", true},
                       S{DeliveryState::DeliveryBlocked, "DELIVERY_BLOCKED", "failed", true},
                       S{DeliveryState::DeliveryRejected, "DELIVERY_REJECTED", "failed", true},
                       S{DeliveryState::DeliverySentUnconfirmed, "DELIVERY_SENT_UNCONFIRMED", "sent_unconfirmed", true}}) {
        EXPECT_EQ(state_text(c.s), c.text);
        EXPECT_EQ(status_text(c.s), c.status) << c.text;
        EXPECT_EQ(is_final(c.s), c.final) << c.text;
    }
    struct T {
        DeliveryStrategy s;
        const char* text;
        const char* type;
    };
    std::vector<DeliveryStrategy> listed;
    for (const T& c : {T{DeliveryStrategy::GenericFolder, "generic_folder", "folder"},
                       T{DeliveryStrategy::SourceFolder, "source_folder", "folder"},
                       T{DeliveryStrategy::ElektaDicomService, "elekta_dicom_service", "scu"},
                       T{DeliveryStrategy::ElektaIndexedFolder, "elekta_indexed_folder", "folder"},
                       T{DeliveryStrategy::DicomScu, "dicom_scu", "scu"}}) {
        EXPECT_EQ(strategy_text(c.s), c.text);
        EXPECT_EQ(delivery_type_of(c.s), c.type) << c.text;
        EXPECT_EQ(strategy_from_text(c.text), c.s) << c.text;
        listed.push_back(c.s);
    }
    EXPECT_EQ(std::vector<DeliveryStrategy>(kDeliveryStrategies.begin(), kDeliveryStrategies.end()), listed);
    // Parsing is exact: a different case, a trailing space, the empty string and a delivery-type
    // word are all rejected.
    for (const char* unknown : {"DICOM_SCU", "dicom_scu ", "", "folder"})
        EXPECT_EQ(strategy_from_text(unknown), std::nullopt) << unknown;
    EXPECT_EQ(series_state::kAll.size(), 18u);
    EXPECT_TRUE(series_state::is_delivery_blocked(series_state::kDeliveryBlockedSourceUnresolved));
    EXPECT_TRUE(series_state::is_delivery_blocked(series_state::kDeliveryBlockedUnsupportedElektaLayout));
    EXPECT_FALSE(series_state::is_delivery_blocked(series_state::kDeliveryFailed));
}

}  // namespace
}  // namespace dravlin::database
