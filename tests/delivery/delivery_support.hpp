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
#include <thread>
#include <vector>

#include "dravlin/delivery/delivery.hpp"
#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../dicom/elekta/rtstruct_fixture.hpp"
#include "../dicom/scu/scu_support.hpp"
#include "../support/command.hpp"
#include "../support/test_db.hpp"

namespace dravlin::delivery::testing {

namespace fs = std::filesystem;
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
    std::shared_ptr<DeliveryManager> manager;

    // Without a cloud client unless given one; the cache is <dir>/cache, so downloads go to
    // <dir>/delivery-downloads.
    explicit Harness(DeliveryTuning tuning = {}, std::shared_ptr<cloud::CloudClient> client = nullptr,
                     config::DeliveryConfig timing = {}, std::optional<pipeline::SeriesTracker> tracker = std::nullopt) {
        EXPECT_TRUE(dicom::init_dcmtk());
        manager = std::make_shared<DeliveryManager>(db, std::move(client), config::OutputsConfig{}, timing,
                                                    std::move(tracker), dir.path() / "cache", std::vector<fs::path>{},
                                                    std::nullopt, std::move(tuning));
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
// with a failure status, or not at all (a silent peer). Associations are served one after
// another, each until the sender closes it.
class ScriptedDestination {
public:
    enum class Answer { Normal, Failure, Silent };

    ScriptedDestination() {
        auto l = dicom::net::Listener::bind("127.0.0.1", 0);
        if (!l) throw std::runtime_error("bind failed: " + l.error().display());
        listener_ = std::move(*l);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDestination() {
        done_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_.local_port(); }
    void answer(Answer echo, Answer store) {
        echo_ = echo;
        store_ = store;
    }
    size_t connections() const { return connections_; }
    size_t echoes() const { return echoes_; }
    size_t stores() const { return stores_; }

private:
    void serve() {
        while (!done_) {
            auto pending = listener_.wait_pending(std::chrono::milliseconds(20));
            if (!pending || !*pending) continue;
            sockaddr_storage peer{};
            auto s = listener_.accept(peer);
            if (!s || !s->valid()) continue;
            ++connections_;
            dicom::net::AcceptorOptions o;
            o.ae_title = "STORESCP";
            o.transfer_syntaxes = {std::string(dicom::kExplicitVrLittleEndian),
                                   std::string(dicom::kImplicitVrLittleEndian)};
            o.read_timeout = std::chrono::seconds(10);
            auto a = dicom::net::Association::accept(std::move(*s), o);
            if (a) serve_association(*a);
        }
    }
    void serve_association(dicom::net::Association& a) {
        namespace net = dicom::net;
        std::string command;
        bool data_expected = false;
        for (;;) {
            auto pdu = a.receive();
            if (!pdu) return;  // the sender closed it
            if (std::holds_alternative<net::ReleaseRq>(*pdu)) {
                (void)a.send(net::ReleaseRp{});
                return;
            }
            const auto* p = std::get_if<net::PData>(&*pdu);
            if (!p) return;
            bool complete = false;
            uint8_t pc = 1;
            for (const auto& v : p->pdvs) {
                pc = v.pc_id;
                if (v.is_command) {
                    command += v.data;
                    if (v.is_last) {
                        auto ds = net::read_command_u16(command, net::kTagCommandDataSetType);
                        data_expected = !ds || *ds != net::kNoDataSet;
                        complete = !data_expected;
                    }
                } else if (v.is_last) {
                    complete = true;
                }
            }
            if (!complete) continue;
            const bool echo = net::read_command_u16(command, net::kTagCommandField) == net::kCEchoRq;
            command.clear();
            ++(echo ? echoes_ : stores_);
            const Answer answer = echo ? echo_.load() : store_.load();
            if (answer == Answer::Silent) continue;
            const std::string rsp = echo ? net::build_c_echo_rsp(1)
                                         : dicom::net::testing::store_rsp(
                                               net::kCStoreRsp, answer == Answer::Normal ? 0x0000 : 0xA700);
            if (!a.send_pdata_command(pc, rsp)) return;
        }
    }

    dicom::net::Listener listener_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<Answer> echo_{Answer::Normal};
    std::atomic<Answer> store_{Answer::Normal};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> echoes_{0};
    std::atomic<size_t> stores_{0};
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
