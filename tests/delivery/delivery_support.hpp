#pragma once
// A delivery manager over a real SQLite file in a temp dir, series rows to deliver, RTSTRUCT files
// made with DCMTK, and the delivery_log read back as the sqlite3 program lists it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/delivery/delivery.hpp"
#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../dicom/elekta/rtstruct_fixture.hpp"
#include "../dicom/scu/scu_support.hpp"
#include "../support/command.hpp"
#include "../support/test_db.hpp"

namespace dravlin::delivery::testing {

namespace fs = std::filesystem;

// RT Structure Set Storage.
inline constexpr const char* kRtClass = "1.2.840.10008.5.1.4.1.1.481.3";
using dicom::elekta::testing::make_rtstruct;
using dicom::elekta::testing::RefFrame;
using dicom::elekta::testing::RefSeries;
using dicom::elekta::testing::RtstructSpec;

using test_support::run_command;
using test_support::shell_quote;

inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string file_text(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

// The C-STORE retry pauses scaled down so that a test sees every retry within a fraction of a second.
inline DeliveryTuning scaled_pauses() {
    using namespace std::chrono_literals;
    DeliveryTuning t;
    t.scu_retry_pauses = {10ms, 30ms, 60ms};
    return t;
}

struct Harness {
    util::log::ScopedCapture cap;
    util::TempDir dir{"dravlin-delivery"};
    fs::path db_path = dir.path() / "state.db";
    database::DbHandle db{test_support::open_db_handle(db_path)};
    // The deliveries' stop.
    runtime::CancellationToken stop;
    std::shared_ptr<DeliveryManager> manager;

    // Without a cloud client unless given one; the cache is <dir>/cache, so downloads go to
    // <dir>/delivery-downloads.
    explicit Harness(DeliveryTuning tuning = {}, std::shared_ptr<cloud::CloudClient> client = nullptr,
                     config::DeliveryConfig timing = {}, std::optional<pipeline::SeriesTracker> tracker = std::nullopt) {
        EXPECT_TRUE(dicom::init_dcmtk());
        manager = std::make_shared<DeliveryManager>(DeliveryDeps{.db = db,
                                                                 .client = std::move(client),
                                                                 .delivery = timing,
                                                                 .tracker = std::move(tracker),
                                                                 .discovered_cache_dir = dir.path() / "cache"},
                                                    stop, std::move(tuning));
    }

    // Inserts a series (and one instance row per file) and returns the row as the database reads it.
    database::SeriesRecord add_series(database::NewSeries s, const std::vector<fs::path>& instance_files = {}) {
        auto g = db.lock();
        int64_t id = g->insert_series(s).value();
        int k = 0;
        for (const auto& f : instance_files)
            (void)g->add_instance({id, s.series_uid + ".i" + std::to_string(++k), f.string(), 1, std::nullopt}).value();
        return g->get_series(s.series_uid).value().value();
    }
    // How many records of the delivery's own log target carry the message.
    size_t count(std::string_view message) {
        size_t n = 0;
        for (const auto& e : cap->entries()) n += e.target == kLogTarget && e.message == message;
        return n;
    }
    database::SeriesRecord series(const std::string& uid) { return db.lock()->get_series(uid).value().value(); }

    // An RTSTRUCT written as a Part-10 file.
    fs::path write_rtstruct(const std::string& name, const RtstructSpec& spec = {}) {
        const fs::path p = dir.path() / "rt" / name;
        fs::create_directories(p.parent_path());
        auto ff = make_rtstruct(spec);
        EXPECT_TRUE(ff->saveFile(p.c_str(), EXS_LittleEndianExplicit).good());
        return p;
    }

    // Rows of a query, columns joined by '|', one string per row.
    std::vector<std::string> sql(const std::string& query) { return test_support::query_rows(db_path, query); }
    // The delivery-log rows: strategy|delivery_type|destination|endpoint|sop_uid|state|status|attempt_no|error|rtstruct_path
    std::vector<std::string> log_rows() {
        return sql("SELECT strategy, delivery_type, destination, endpoint, sop_uid, state, status, attempt_no, error, "
                   "rtstruct_path FROM delivery_log ORDER BY id");
    }
};

using dicom::net::testing::StoreScp;

// A destination that accepts every association and answers each message as told: normally,
// with a warning or a failure status, not at all (a silent peer), or with an A-ABORT once the
// whole message is in. Associations are served one after another, each until the sender closes it.
class ScriptedDestination {
public:
    enum class Answer { Normal, Warning, Failure, Silent, Abort };

    uint16_t port() const { return scp_.port(); }
    void answer(Answer echo, Answer store) {
        state_->echo = echo;
        state_->store = store;
    }
    size_t connections() const { return scp_.connections(); }
    size_t echoes() const { return state_->echoes; }
    size_t stores() const { return state_->stores; }

private:
    struct State {
        std::atomic<Answer> echo{Answer::Normal};
        std::atomic<Answer> store{Answer::Normal};
        std::atomic<size_t> echoes{0};
        std::atomic<size_t> stores{0};
    };
    static dicom::net::testing::Script script(std::shared_ptr<State> state) {
        namespace net = dicom::net;
        dicom::net::testing::Script s;
        s.associations = 0;
        s.reply = [state](const std::string& command) -> std::string {
            const bool echo = net::read_command_u16(command, net::kTagCommandField) == net::kCEchoRq;
            ++(echo ? state->echoes : state->stores);
            const Answer answer = echo ? state->echo.load() : state->store.load();
            if (answer == Answer::Silent) return {};
            if (answer == Answer::Abort) return net::encode_pdu(net::Abort{2, 0});
            if (echo) return dicom::net::testing::pdata_command(net::build_c_echo_rsp(1));
            const uint16_t status = answer == Answer::Normal ? 0x0000 : answer == Answer::Warning ? 0xB000 : 0xA700;
            return dicom::net::testing::pdata_command(dicom::net::testing::store_rsp(net::kCStoreRsp, status));
        };
        return s;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    dicom::net::testing::FakeScp scp_{script(state_)};
};

// The NewSeries of a CT series with the demographics the naming template uses.
inline database::NewSeries ct_series(std::string uid, std::optional<std::string> source_path = std::nullopt) {
    database::NewSeries s;
    s.series_uid = std::move(uid);
    s.study_uid = "1.2.826.0.1.3680043.9.1.300";
    s.modality = "CT";
    s.patient_name = "Doe^John Q";
    s.patient_id = "PAT001";
    s.study_date = "20240131";
    s.source_path = std::move(source_path);
    return s;
}

}  // namespace dravlin::delivery::testing
